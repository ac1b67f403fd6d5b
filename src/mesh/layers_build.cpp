// The layered (z-layer) build: cell numbering of element and ghost columns,
// the bottom cells of element and face columns, and vertical faces on the
// face columns. Tables by cell and by node follow on first use (layer_tables.cpp).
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

// Layer centres from the top of the stack down; returns the upper interface of each layer.
std::vector<double> layerInterfaces(nxMesh3D& m3) {
    const int32_t n = m3.nLayers;
    const std::vector<double>& dz = m3.dz;
    sizeFilled(m3.mesh.buildThreads, m3.layerCentreDepth, size_t(n));
    m3.layerCentreDepth[n - 1] = m3.topDepth + dz[n - 1] / 2;
    for (int32_t i = n - 2; i >= 0; --i)
        m3.layerCentreDepth[i] = m3.layerCentreDepth[i + 1] + dz[i + 1] / 2 + dz[i] / 2;
    std::vector<double> upper(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) upper[i] = m3.layerUpperDepth(i);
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
    if (!enolGiven) sizeFilled(m3.mesh.buildThreads, m3.enol, size_t(E));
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
    sizeFilled(m3.mesh.buildThreads, m3.topLayer, columns, n - 1);
    sizeZeroedAll(m3.mesh.buildThreads, columns, m3.bottomLayer, m3.firstCell, m3.lastCell);
    // Bottoms in parallel; an element with too many layers is only noted, so
    // that the numbering below meets it in element order, as one pass would.
    std::atomic<int32_t> firstRefused{E};
    forEachRange(m3.mesh.buildThreads, E, [&](int64_t begin, int64_t end) {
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

// Bottom cell heights; a bottom cell thinner than the allowed fraction deepens the bed.
void elementHeights(nxMesh3D& m3, const std::vector<double>& upper) {
    const int32_t E = m3.mesh.nElems;
    sizeFilled(m3.mesh.buildThreads, m3.elemBottomHeight, size_t(E));
    const double f = m3.minBottomFraction;
    forEachRange(m3.mesh.buildThreads, E, [&](int64_t begin, int64_t end) {
        for (int64_t e = begin; e < end; ++e) {
            const int32_t b = m3.bottomLayer[e];
            double h0 = m3.elemBathy[e] - upper[b];
            if (h0 < f * m3.dz[b]) {
                m3.elemBathy[e] = upper[b] + f * m3.dz[b];
                h0 = m3.elemBathy[e] - upper[b];
            }
            m3.elemBottomHeight[size_t(e)] = h0;
        }
    });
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

// Bottom layer and bottom face height of face column i (inner faces, then open-boundary faces).
double faceColumnBottom(nxMesh3D& m3, size_t i) {
    const nxMesh& m = m3.mesh;
    const int32_t e0 = m.face2elem[2 * i], e1 = m.face2elem[2 * i + 1];
    if (i >= size_t(m.nInnerFaces)) {
        m3.faceBottomLayer[i] = m3.bottomLayer[e0];
        return m3.elemBottomHeight[size_t(e0)];
    }
    const int32_t b0 = m3.bottomLayer[e0], b1 = m3.bottomLayer[e1];
    m3.faceBottomLayer[i] = std::max(b0, b1);
    const double h0 = m3.elemBottomHeight[size_t(e0)], h1 = m3.elemBottomHeight[size_t(e1)];
    if (b0 == b1) return std::min(h0, h1);
    return b0 > b1 ? h0 : h1;
}

void buildFaceColumns(nxMesh3D& m3) {
    const int32_t n = m3.nLayers, I = m3.mesh.nInnerFaces;
    m3.nFaceColumns = I + m3.mesh.nBndFaces;
    const size_t F = size_t(m3.nFaceColumns);
    sizeFilled(m3.mesh.buildThreads, m3.faceTopLayer, F, n - 1);
    sizeZeroedAll(m3.mesh.buildThreads, F, m3.faceBottomLayer, m3.faceFirstFace3D);
    sizeFilled(m3.mesh.buildThreads, m3.faceBottomHeight, F);
    forEachRange(m3.mesh.buildThreads, int64_t(F), [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) m3.faceBottomHeight[size_t(i)] = faceColumnBottom(m3, size_t(i));
    });
    int64_t inner3D = 0, bnd3D = 0;
    for (size_t i = 0; i < F; ++i) {
        m3.faceFirstFace3D[i] = checkedCount(inner3D + bnd3D, "vertical faces");
        (i < size_t(I) ? inner3D : bnd3D) += n - m3.faceBottomLayer[i];
    }
    m3.nInnerFaces3D = checkedCount(inner3D, "vertical faces");
    m3.nBndFaces3D = checkedCount(bnd3D, "vertical faces");
    m3.nFaces3D = checkedCount(inner3D + bnd3D, "vertical faces");
}

void countBoundaryCells(nxMesh3D& m3) {
    const nxMesh& m = m3.mesh;
    sizeFilled(m3.mesh.buildThreads, m3.bndNCells, size_t(m.nBnds));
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

// Ghost cells must fall within the boundary count: the cell tables are sized by it.
void checkGhostCells(const nxMesh3D& m3) {
    const int64_t total = checkedCount(int64_t(m3.nCells) + m3.nBndCells, "cells");
    for (size_t c = size_t(m3.mesh.nElems); c < m3.firstCell.size(); ++c)
        if (m3.lastCell[c] >= m3.firstCell[c] && m3.lastCell[c] >= total)
            throw KestException("Bugger! bnd cell2elem error 42. " + errorSuffix(), errorKind::internal);
}

}  // namespace

int32_t nxMesh3D::buildLayers() {
    caches_ = layerCaches{};
    checkStack(*this);
    const std::vector<double> upper = layerInterfaces(*this);
    if (layerType == 1) throw KestException("Sigma layers no longer supported.", errorKind::unsupportedFormat);
    const bool enolGiven = checkElementInputs(*this);
    numberElementColumns(*this, upper, enolGiven);
    elementHeights(*this, upper);
    numberGhostColumns(*this);
    buildFaceColumns(*this);
    countBoundaryCells(*this);
    checkGhostCells(*this);
    layersBuilt = true;
    return 0;
}

}  // namespace nexolt
