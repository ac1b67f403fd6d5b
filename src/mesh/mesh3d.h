#pragma once
// The layered (z-layer) mesh and the header scalars of a result file.
#include <cstdint>
#include <span>
#include <vector>

#include "mesh/mesh.h"

namespace nexolt {

// An array of arrays stored flat: row r is data[offset[r] .. offset[r+1]).
template <class T>
struct raggedArray {
    std::vector<int32_t> offset{0};
    std::vector<T> data;

    size_t rows() const { return offset.size() - 1; }
    std::span<T> row(size_t r) { return {data.data() + offset[r], size_t(offset[r + 1] - offset[r])}; }
    std::span<const T> row(size_t r) const { return {data.data() + offset[r], size_t(offset[r + 1] - offset[r])}; }
    // Appends a row of n values and returns it.
    std::span<T> addRow(size_t n, T fill = T{}) {
        data.resize(data.size() + n, fill);
        offset.push_back(static_cast<int32_t>(data.size()));
        return row(rows() - 1);
    }
    void clear() {
        offset.assign(1, 0);
        data.clear();
    }
};

struct nxMesh3D {
    bool layersBuilt = false;

    // Header scalars of a result file.
    int64_t startTime = 0;
    double timestep = -1.0;
    int32_t modelType = 0;
    int32_t reservedInt = -1;
    int32_t nTimesteps = 0;

    std::vector<double> elemBathy;  // empty when absent
    double minBottomFraction = 0.1;
    std::vector<int32_t> enol;  // empty when absent

    std::vector<double> cellVolume;
    std::vector<int32_t> lastCell;   // E + B columns
    std::vector<int32_t> firstCell;  // E + B columns
    std::vector<int32_t> nodeLayerOffset;
    std::vector<int32_t> cell2elem;
    std::vector<int32_t> cell2layer;
    std::vector<int32_t> cell2top;
    int32_t nFaceColumns = 0;
    int32_t nInnerFaces3D = 0;
    int32_t nBndFaces3D = 0;
    int32_t nFaces3D = 0;
    int32_t nNodeLayers = 0;
    int32_t nBndCells = 0;
    std::vector<int32_t> bndNCells;
    std::vector<double> cellCentreDepth;

    // The last section cut (one entry per piece); empty until a cut is made.
    std::vector<int32_t> sectionElems;
    std::vector<double> sectionDist;
    bool hasSection = false;

    int32_t nCells = 0;
    std::vector<int32_t> bottomLayer;  // E + B columns
    std::vector<int32_t> topLayer;     // E + B columns
    std::vector<int32_t> faceBottomLayer;
    std::vector<int32_t> faceTopLayer;
    std::vector<int32_t> nodeBottomLayer, nodeTopLayer;
    raggedArray<double> faceLayerHeight;
    raggedArray<double> faceLayerHeightInit;
    raggedArray<double> faceLayerCentreDist;
    raggedArray<double> elemLayerHeight;
    raggedArray<double> elemLayerHeightInit;
    raggedArray<double> elemLayerCentreDist;
    std::vector<int32_t> faceFirstFace3D;
    std::vector<int32_t> faceBottomOffset;  // pairs
    raggedArray<int32_t> elemFaceBottomLayer;

    nxMesh mesh;

    int32_t nLayers = 0;
    std::vector<double> dz;
    std::vector<double> layerCentreDepth;
    double topDepth = 0;
    int32_t layerType = 0;

    // Numbers the cells, ghost columns and vertical faces (src/mesh/layers_build.cpp).
    int32_t buildLayers();
};

}  // namespace nexolt
