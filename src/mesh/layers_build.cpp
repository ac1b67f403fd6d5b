// The layered (z-layer) build: cell numbering of element and ghost columns,
// vertical faces on the face columns, and the layer ranges around nodes.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "mesh/build_parallel.h"
#include "mesh/mesh3d.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

namespace {

// Cell and vertical-face numbers are int32 on file and at the ABI; a stack
// that would number past that is refused rather than wrapped.
int32_t checkedCount(int64_t total, const char* what) {
    if (total > std::numeric_limits<int32_t>::max())
        throw KestException(std::string("buildLayers: the layered mesh would have more ") + what +
                                " than can be numbered (" + num2str(total) + ").",
                            errorKind::damagedFile);
    return static_cast<int32_t>(total);
}

// Row r of a ragged array gets rowLength(r) entries; the data is sized once.
template <class T, class RowLength>
void shapeRows(raggedArray<T>& a, size_t rows, RowLength rowLength) {
    sizeFilled(a.offset, rows + 1);
    a.offset[0] = 0;
    int64_t total = 0;
    for (size_t r = 0; r < rows; ++r) {
        total += rowLength(r);
        a.offset[r + 1] = checkedCount(total, "layer entries");
    }
    sizeFilled(a.data, size_t(total));
}

// Heights bottom up plus the distances between vertically adjacent centres
// (half the single height when the column has one cell).
void fillColumn(double* height, double* centreDist, int32_t cells, double bottomHeight, const double* dzFromBottom) {
    height[0] = bottomHeight;
    for (int32_t k = 1; k < cells; ++k) {
        height[k] = dzFromBottom[k];
        centreDist[k - 1] = (height[k - 1] + height[k]) / 2;
    }
    if (cells == 1) centreDist[0] = height[0] / 2;
}

// Layer centres from the top of the stack down; returns the upper interface of each layer.
std::vector<double> layerInterfaces(nxMesh3D& m3) {
    const int32_t n = m3.nLayers;
    const std::vector<double>& dz = m3.dz;
    sizeFilled(m3.layerCentreDepth, size_t(n));
    m3.layerCentreDepth[n - 1] = m3.topDepth + dz[n - 1] / 2;
    for (int32_t i = n - 2; i >= 0; --i)
        m3.layerCentreDepth[i] = m3.layerCentreDepth[i + 1] + dz[i + 1] / 2 + dz[i] / 2;
    std::vector<double> upper(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) upper[i] = m3.layerCentreDepth[i] - dz[i] / 2;
    return upper;
}

void checkStack(const nxMesh3D& m3) {
    const int32_t n = m3.nLayers;
    if (n <= 0)
        throw KestException("buildLayers: the number of layers must be positive, not " + num2str(n) + ".",
                            errorKind::damagedFile);
    if (m3.dz.size() < size_t(n))
        throw KestException(
            "buildLayers: " + num2str(n) + " layers but only " + num2str(int64_t(m3.dz.size())) + " layer thicknesses.",
            errorKind::damagedFile);
}

// The per-element inputs; returns whether the file gave the layer counts (enol).
bool checkElementInputs(nxMesh3D& m3) {
    const nxMesh& m = m3.mesh;
    const int32_t E = m.nElems;
    if (E > 0 && !m.isBuilt) throw KestException("buildLayers: the horizontal mesh is not built.", errorKind::internal);
    if (m3.elemBathy.size() < size_t(E))
        throw KestException("buildLayers: the bathymetry has " + num2str(int64_t(m3.elemBathy.size())) +
                                " values for " + num2str(E) + " elements.",
                            errorKind::damagedFile);
    const bool enolGiven = !m3.enol.empty();
    if (enolGiven && m3.enol.size() < size_t(E))
        throw KestException(
            "buildLayers: enol has " + num2str(int64_t(m3.enol.size())) + " values for " + num2str(E) + " elements.",
            errorKind::damagedFile);
    if (!enolGiven) sizeFilled(m3.enol, size_t(E));
    return enolGiven;
}

// The bottom layer of element e: from its layer count when the file gives one,
// else the first layer whose upper interface lies above the bed.
int32_t elementBottomLayer(nxMesh3D& m3, const std::vector<double>& upper, bool enolGiven, int32_t e) {
    const int32_t n = m3.nLayers;
    if (enolGiven && m3.enol[e] > 0) {
        if (m3.enol[e] > n)
            throw KestException("buildLayers: element " + num2str(e) + " has " + num2str(m3.enol[e]) +
                                    " layers (enol), more than the " + num2str(n) + " of the stack.",
                                errorKind::damagedFile);
        return n - m3.enol[e];
    }
    int32_t b = n - 1;
    for (int32_t j = 0; j < n; ++j)
        if (upper[j] < m3.elemBathy[e]) {
            b = j;
            break;
        }
    m3.enol[e] = n - b;
    return b;
}

void numberElementColumns(nxMesh3D& m3, const std::vector<double>& upper, bool enolGiven) {
    const int32_t n = m3.nLayers, E = m3.mesh.nElems;
    const size_t columns = size_t(E) + size_t(m3.mesh.nBndFaces);
    sizeFilled(m3.topLayer, columns, n - 1);
    sizeZeroedAll(columns, m3.bottomLayer, m3.firstCell, m3.lastCell);
    // Bottoms in parallel; an element with too many layers is only noted, so
    // that the numbering below meets it in element order, as one pass would.
    std::atomic<int32_t> firstRefused{E};
    forEachRange(E, [&](int64_t begin, int64_t end) {
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e) {
            if (enolGiven && m3.enol[e] > n) {
                int32_t seen = firstRefused.load();
                while (e < seen && !firstRefused.compare_exchange_weak(seen, e)) {}
                continue;
            }
            m3.bottomLayer[e] = elementBottomLayer(m3, upper, enolGiven, e);
        }
    });
    int64_t cells = 0;
    for (int32_t e = 0; e < E; ++e) {
        if (e == firstRefused.load()) elementBottomLayer(m3, upper, enolGiven, e);  // throws
        m3.firstCell[e] = checkedCount(cells, "cells");
        cells += n - m3.bottomLayer[e];
        m3.lastCell[e] = checkedCount(cells - 1, "cells");
    }
    m3.nCells = checkedCount(cells, "cells");
}

// Cell heights; a bottom cell thinner than the allowed fraction deepens the bed.
void elementHeights(nxMesh3D& m3, const std::vector<double>& upper) {
    const int32_t n = m3.nLayers, E = m3.mesh.nElems;
    shapeRows(m3.elemLayerHeight, size_t(E), [&](size_t e) { return n - m3.bottomLayer[e]; });
    shapeRows(m3.elemLayerCentreDist, size_t(E), [&](size_t e) { return std::max(1, n - m3.bottomLayer[e] - 1); });
    const double f = m3.minBottomFraction;
    forEachRange(E, [&](int64_t begin, int64_t end) {
        for (int64_t e = begin; e < end; ++e) {
            const int32_t b = m3.bottomLayer[e];
            double h0 = m3.elemBathy[e] - upper[b];
            if (h0 < f * m3.dz[b]) {
                m3.elemBathy[e] = upper[b] + f * m3.dz[b];
                h0 = m3.elemBathy[e] - upper[b];
            }
            fillColumn(m3.elemLayerHeight.row(e).data(), m3.elemLayerCentreDist.row(e).data(), n - b, h0,
                       m3.dz.data() + b);
        }
    });
    m3.elemLayerHeightInit = {m3.elemLayerHeight.offset, copyOf(m3.elemLayerHeight.data)};
}

// Ghost columns take their inner element's bottom; their cells follow all element cells.
void numberGhostColumns(nxMesh3D& m3) {
    const nxMesh& m = m3.mesh;
    const int32_t n = m3.nLayers, E = m.nElems;
    for (int32_t j = 0; j < m.nBndFaces; ++j) {
        const size_t c = size_t(E) + size_t(j);
        m3.bottomLayer[c] = m3.bottomLayer[m.bndFace2elem[j]];
        m3.firstCell[c] = checkedCount(int64_t(m3.lastCell[c - 1]) + 1, "cells");
        m3.lastCell[c] = checkedCount(int64_t(m3.firstCell[c]) + n - 1 - m3.bottomLayer[c], "cells");
    }
}

double elementBottomHeight(const nxMesh3D& m3, int32_t e) {
    return m3.elemLayerHeight.data[size_t(m3.elemLayerHeight.offset[e])];
}

// Bottom layer, offsets and bottom cell height of face column i (inner faces, then open-boundary faces).
double faceColumnBottom(nxMesh3D& m3, size_t i) {
    const nxMesh& m = m3.mesh;
    const int32_t e0 = m.face2elem[2 * i], e1 = m.face2elem[2 * i + 1];
    if (i >= size_t(m.nInnerFaces)) {
        m3.faceBottomLayer[i] = m3.bottomLayer[e0];
        return elementBottomHeight(m3, e0);
    }
    const int32_t b0 = m3.bottomLayer[e0], b1 = m3.bottomLayer[e1];
    const int32_t fb = std::max(b0, b1);
    m3.faceBottomLayer[i] = fb;
    m3.faceBottomOffset[2 * i] = fb - b0;
    m3.faceBottomOffset[2 * i + 1] = fb - b1;
    const double h0 = elementBottomHeight(m3, e0), h1 = elementBottomHeight(m3, e1);
    if (b0 == b1) return std::min(h0, h1);
    return b0 > b1 ? h0 : h1;
}

void buildFaceColumns(nxMesh3D& m3) {
    const int32_t n = m3.nLayers, I = m3.mesh.nInnerFaces;
    m3.nFaceColumns = I + m3.mesh.nBndFaces;
    const size_t F = size_t(m3.nFaceColumns);
    sizeFilled(m3.faceTopLayer, F, n - 1);
    sizeZeroedAll(F, m3.faceBottomLayer, m3.faceFirstFace3D);
    sizeFilled(m3.faceBottomOffset, 2 * F);
    std::vector<double> faceBottomHeight;
    sizeFilled(faceBottomHeight, F);
    forEachRange(int64_t(F), [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) faceBottomHeight[size_t(i)] = faceColumnBottom(m3, size_t(i));
    });
    int64_t inner3D = 0, bnd3D = 0;
    for (size_t i = 0; i < F; ++i) {
        m3.faceFirstFace3D[i] = checkedCount(inner3D + bnd3D, "vertical faces");
        (i < size_t(I) ? inner3D : bnd3D) += n - m3.faceBottomLayer[i];
    }
    m3.nInnerFaces3D = checkedCount(inner3D, "vertical faces");
    m3.nBndFaces3D = checkedCount(bnd3D, "vertical faces");
    m3.nFaces3D = checkedCount(inner3D + bnd3D, "vertical faces");
    shapeRows(m3.faceLayerHeight, F, [&](size_t i) { return n - m3.faceBottomLayer[i]; });
    shapeRows(m3.faceLayerCentreDist, F, [&](size_t i) { return std::max(1, n - m3.faceBottomLayer[i] - 1); });
    forEachRange(int64_t(F), [&](int64_t begin, int64_t end) {
        for (size_t i = size_t(begin); i < size_t(end); ++i) {
            const int32_t fb = m3.faceBottomLayer[i];
            fillColumn(m3.faceLayerHeight.row(i).data(), m3.faceLayerCentreDist.row(i).data(), n - fb,
                       faceBottomHeight[i], m3.dz.data() + fb);
        }
    });
    m3.faceLayerHeightInit = {m3.faceLayerHeight.offset, copyOf(m3.faceLayerHeight.data)};
}

// Node layers, over the faces rather than the node stars (built only on demand).
void buildNodeLayers(nxMesh3D& m3) {
    const nxMesh& m = m3.mesh;
    const int32_t N = m.nNodes;
    const size_t F = size_t(m3.nFaceColumns);
    sizeZeroedAll(size_t(N), m3.nodeBottomLayer, m3.nodeTopLayer, m3.nodeLayerOffset);
    int64_t nodeLayers = 0;
    // An interior node touches only inner faces: the range over its star is
    // the range over the face columns that end at it.
    for (int32_t i = 0; i < N; ++i) {
        const bool interior = m.nodeCode[i] == 0;
        m3.nodeBottomLayer[i] = interior ? 99999 : -1;
        m3.nodeTopLayer[i] = interior ? -99999 : -2;
    }
    for (size_t face = 0; face < F; ++face)
        for (const int32_t i : {m.face2node[2 * face], m.face2node[2 * face + 1]}) {
            if (m.nodeCode[i] != 0) continue;
            m3.nodeBottomLayer[i] = std::min(m3.nodeBottomLayer[i], m3.faceBottomLayer[face]);
            m3.nodeTopLayer[i] = std::max(m3.nodeTopLayer[i], m3.faceTopLayer[face]);
        }
    for (int32_t i = 0; i < N; ++i) {
        const int32_t lo = m3.nodeBottomLayer[i], hi = m3.nodeTopLayer[i];
        m3.nodeLayerOffset[i] = checkedCount(nodeLayers, "node layers");
        nodeLayers += hi - lo + 1;
    }
    m3.nNodeLayers = checkedCount(nodeLayers, "node layers");
}

void countBoundaryCells(nxMesh3D& m3) {
    const nxMesh& m = m3.mesh;
    sizeFilled(m3.bndNCells, size_t(m.nBnds));
    int64_t bndCells = 0;
    for (int32_t k = 0; k < m.nBnds; ++k) {
        int64_t sum = 0;
        const int32_t first = m.bndFirstFace[k];
        for (int32_t j = first; j < first + m.bndFaceCount[k]; ++j)
            sum += m3.nLayers - m3.bottomLayer[m.bndFace2elem[j]];
        m3.bndNCells[k] = checkedCount(sum, "boundary cells");
        bndCells += sum;
    }
    m3.nBndCells = checkedCount(bndCells, "boundary cells");
}

void fillElementCells(nxMesh3D& m3, const std::vector<double>& upper) {
    const nxMesh& m = m3.mesh;
    const int32_t n = m3.nLayers, E = m.nElems;
    forEachRange(E, [&](int64_t begin, int64_t end) {
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e) {
            const int32_t b = m3.bottomLayer[e], first = m3.firstCell[e];
            const auto height = m3.elemLayerHeight.row(e);
            const double area = m.elemArea[e];
            for (int32_t k = 0; k < n - b; ++k) {
                const size_t c = size_t(first + k);
                m3.cellVolume[c] = height[k] * area;
                m3.cellCentreDepth[c] = k == 0 ? upper[b] + height[0] / 2 : m3.layerCentreDepth[b + k];
                m3.cell2elem[c] = e;
                m3.cell2layer[c] = b + k;
            }
        }
    });
    shapeRows(m3.elemFaceBottomLayer, size_t(E), [&](size_t e) { return m.elemNInnerFaces[e] + m.elemNOpenFaces[e]; });
    forEachRange(E, [&](int64_t begin, int64_t end) {
        for (int64_t e = begin; e < end; ++e) {
            const auto row = m3.elemFaceBottomLayer.row(e);
            const int32_t* sides = m.elem2face.data() + m.elemNodeOffset[e];
            for (size_t k = 0; k < row.size(); ++k) row[k] = m3.faceBottomLayer[sides[k]];
        }
    });
}

// Cells of ghost columns, checked against the boundary count.
void fillGhostCells(nxMesh3D& m3, size_t total) {
    const size_t columns = m3.firstCell.size();
    for (size_t c = size_t(m3.mesh.nElems); c < columns; ++c) {
        for (int32_t k = 0; k <= m3.lastCell[c] - m3.firstCell[c]; ++k) {
            const int64_t x = int64_t(m3.firstCell[c]) + k;
            if (x >= int64_t(total))
                throw KestException("Bugger! bnd cell2elem error 42. " + errorSuffix(), errorKind::internal);
            m3.cell2elem[size_t(x)] = int32_t(c);
            m3.cell2layer[size_t(x)] = m3.bottomLayer[c] + k;
        }
    }
}

void fillCells(nxMesh3D& m3, const std::vector<double>& upper) {
    const size_t total = size_t(checkedCount(int64_t(m3.nCells) + m3.nBndCells, "cells"));
    sizeZeroedAll(size_t(m3.nCells), m3.cellVolume, m3.cellCentreDepth);
    sizeZeroedAll(total, m3.cell2elem, m3.cell2layer, m3.cell2top);
    fillElementCells(m3, upper);
    fillGhostCells(m3, total);
    forEachRange(int64_t(m3.firstCell.size()), [&](int64_t begin, int64_t end) {
        for (size_t c = size_t(begin); c < size_t(end); ++c) {
            const int32_t top = m3.firstCell[c] + m3.topLayer[c] - m3.bottomLayer[c];
            for (int32_t x = m3.firstCell[c]; x <= m3.lastCell[c]; ++x) m3.cell2top[size_t(x)] = top;
        }
    });
}

}  // namespace

int32_t nxMesh3D::buildLayers() {
    checkStack(*this);
    const std::vector<double> upper = layerInterfaces(*this);
    if (layerType == 1) throw KestException("Sigma layers no longer supported.", errorKind::unsupportedFormat);
    const bool enolGiven = checkElementInputs(*this);
    numberElementColumns(*this, upper, enolGiven);
    elementHeights(*this, upper);
    numberGhostColumns(*this);
    buildFaceColumns(*this);
    buildNodeLayers(*this);
    countBoundaryCells(*this);
    fillCells(*this, upper);
    layersBuilt = true;
    return 0;
}

}  // namespace nexolt
