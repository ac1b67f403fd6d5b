#pragma once
// The layered (z-layer) mesh.
//
// A column holds only what its layer range cannot give: the bottom layer, the
// cell range and the height of the bottom cell. Every other cell of a column is
// exactly one layer thick, so heights, centre distances, volumes and centre
// depths are computed on demand; tables by cell or by node are built on first use.
#include <cstdint>
#include <vector>

#include "mesh/lazy_value.h"
#include "mesh/mesh.h"

namespace nexolt {

// Column and layer of every cell (element cells, then ghost cells), by cell number.
struct cellTables {
    std::vector<int32_t> cell2elem;   // column of each cell
    std::vector<int32_t> cell2layer;  // layer of each cell
    std::vector<int32_t> cell2top;    // top cell of the cell's column
};

// Layer range around each node (-1 and -2 at boundary nodes) and the start of its run.
struct nodeLayerTables {
    std::vector<int32_t> bottom, top, offset;
    int32_t total = 0;
};

// One column bottom up: the bottom cell, then whole layers.
struct layerColumn {
    double bottomHeight;
    const double* dzFromBottom;  // dz from the column's bottom layer up
    int32_t count;               // cells (or vertical faces) of the column

    double height(int32_t k) const { return k == 0 ? bottomHeight : dzFromBottom[k]; }
    // Distance between the centres of entries k and k + 1 (half the height of a single one).
    double centreDist(int32_t k) const { return count == 1 ? bottomHeight / 2 : (height(k) + height(k + 1)) / 2; }
};

// What a layered mesh derives on first use; buildLayers replaces it as a whole.
struct layerCaches {
    lazyValue<cellTables> cells;
    lazyValue<nodeLayerTables> nodeLayers;
};

// Filled by its build functions (buildLayers and the readers that fill the
// inputs and build), then only read.
struct nxMesh3D {
    bool layersBuilt = false;

    std::vector<double> elemBathy;  // empty when absent; deepened where a bottom cell was too thin
    double minBottomFraction = 0.1;
    std::vector<int32_t> enol;  // empty when absent

    std::vector<int32_t> lastCell;   // E + B columns
    std::vector<int32_t> firstCell;  // E + B columns
    int32_t nFaceColumns = 0;
    int32_t nInnerFaces3D = 0;
    int32_t nBndFaces3D = 0;
    int32_t nFaces3D = 0;
    int32_t nBndCells = 0;
    std::vector<int32_t> bndNCells;

    int32_t nCells = 0;
    std::vector<int32_t> bottomLayer;  // E + B columns
    std::vector<int32_t> topLayer;     // E + B columns
    std::vector<int32_t> faceBottomLayer;
    std::vector<int32_t> faceTopLayer;
    std::vector<double> elemBottomHeight;  // height of each element column's bottom cell
    std::vector<double> faceBottomHeight;  // height of each face column's bottom vertical face
    std::vector<int32_t> faceFirstFace3D;

    nxMesh mesh;

    int32_t nLayers = 0;
    std::vector<double> dz;
    std::vector<double> layerCentreDepth;
    double topDepth = 0;
    int32_t layerType = 0;

    // Numbers the cells, ghost columns and vertical faces (src/mesh/layers_build.cpp).
    int32_t buildLayers();

    // Depth of the upper interface of layer j.
    double layerUpperDepth(int32_t j) const { return layerCentreDepth[size_t(j)] - dz[size_t(j)] / 2; }

    // Element column e, k = 0 at its bottom layer.
    int32_t elemCellCount(size_t e) const { return nLayers - bottomLayer[e]; }
    layerColumn elemColumn(size_t e) const {
        return {elemBottomHeight[e], dz.data() + bottomLayer[e], elemCellCount(e)};
    }
    double elemLayerHeight(size_t e, int32_t k) const { return elemColumn(e).height(k); }
    double elemLayerCentreDist(size_t e, int32_t k) const { return elemColumn(e).centreDist(k); }
    double cellVolume(size_t e, int32_t k) const { return elemLayerHeight(e, k) * mesh.elemArea[e]; }
    double cellCentreDepth(size_t e, int32_t k) const {
        const int32_t b = bottomLayer[e];
        return k == 0 ? layerUpperDepth(b) + elemBottomHeight[e] / 2 : layerCentreDepth[size_t(b + k)];
    }

    // Face column i, k = 0 at its bottom layer.
    int32_t faceLayerCount(size_t i) const { return nLayers - faceBottomLayer[i]; }
    layerColumn faceColumn(size_t i) const {
        return {faceBottomHeight[i], dz.data() + faceBottomLayer[i], faceLayerCount(i)};
    }
    double faceLayerHeight(size_t i, int32_t k) const { return faceColumn(i).height(k); }
    double faceLayerCentreDist(size_t i, int32_t k) const { return faceColumn(i).centreDist(k); }
    // Face column bottom minus the bottom of its first (side 0) or second element; 0 on open boundaries.
    int32_t faceBottomOffset(size_t i, int side) const {
        if (i >= size_t(mesh.nInnerFaces)) return 0;
        return faceBottomLayer[i] - bottomLayer[size_t(mesh.face2elem[2 * i + size_t(side)])];
    }
    // Bottom layer of the k-th side of element e, for its inner and open sides.
    int32_t elemFaceBottomLayer(size_t e, int32_t k) const {
        return faceBottomLayer[size_t(mesh.elem2face[size_t(mesh.elemNodeOffset[e] + k)])];
    }

    // Built on first use, once, whichever thread asks first.
    const cellTables& cells() const;
    const nodeLayerTables& nodeLayers() const;

private:
    layerCaches caches_;
};

}  // namespace nexolt
