// The layered (z-layer) build: cell numbering of element and ghost columns,
// vertical faces on the face columns, and the layer ranges around nodes.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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
                            " than can be numbered (" + num2str(total) + ").", errorKind::damagedFile);
    return static_cast<int32_t>(total);
}

// Row r of a ragged array gets rowLength(r) entries; the data is sized once.
template <class T, class RowLength>
void shapeRows(raggedArray<T>& a, size_t rows, RowLength rowLength) {
    a.offset.resize(rows + 1);
    a.offset[0] = 0;
    int64_t total = 0;
    for (size_t r = 0; r < rows; ++r) {
        total += rowLength(r);
        a.offset[r + 1] = checkedCount(total, "layer entries");
    }
    a.data.assign(size_t(total), T{});
}

// Heights bottom up plus the distances between vertically adjacent centres
// (half the single height when the column has one cell).
void fillColumn(double* height, double* centreDist, int32_t cells, double bottomHeight,
                const double* dzFromBottom) {
    height[0] = bottomHeight;
    for (int32_t k = 1; k < cells; ++k) {
        height[k] = dzFromBottom[k];
        centreDist[k - 1] = (height[k - 1] + height[k]) / 2;
    }
    if (cells == 1) centreDist[0] = height[0] / 2;
}

}  // namespace

int32_t nxMesh3D::buildLayers() {
    const nxMesh& m = mesh;
    const int32_t n = nLayers;
    if (n <= 0)
        throw KestException("buildLayers: the number of layers must be positive, not " + num2str(n) + ".",
                            errorKind::damagedFile);
    if (dz.size() < size_t(n))
        throw KestException("buildLayers: " + num2str(n) + " layers but only " +
                            num2str(int64_t(dz.size())) + " layer thicknesses.", errorKind::damagedFile);

    // 1. Layer centres, from the top of the stack down.
    layerCentreDepth.assign(size_t(n), 0.0);
    layerCentreDepth[n - 1] = topDepth + dz[n - 1] / 2;
    for (int32_t i = n - 2; i >= 0; --i)
        layerCentreDepth[i] = layerCentreDepth[i + 1] + dz[i + 1] / 2 + dz[i] / 2;
    std::vector<double> upper(static_cast<size_t>(n));  // upper interface of each layer
    for (int32_t i = 0; i < n; ++i) upper[i] = layerCentreDepth[i] - dz[i] / 2;

    // 2.
    if (layerType == 1) throw KestException("Sigma layers no longer supported.", errorKind::unsupportedFormat);

    const int32_t E = m.nElems, B = m.nBndFaces, I = m.nInnerFaces;
    if (E > 0 && !m.isBuilt) throw KestException("buildLayers: the horizontal mesh is not built.",
                                                 errorKind::internal);
    if (elemBathy.size() < size_t(E))
        throw KestException("buildLayers: the bathymetry has " + num2str(int64_t(elemBathy.size())) +
                            " values for " + num2str(E) + " elements.", errorKind::damagedFile);
    const bool enolGiven = !enol.empty();
    if (enolGiven && enol.size() < size_t(E))
        throw KestException("buildLayers: enol has " + num2str(int64_t(enol.size())) + " values for " +
                            num2str(E) + " elements.", errorKind::damagedFile);
    if (!enolGiven) enol.assign(size_t(E), 0);
    const size_t columns = size_t(E) + size_t(B);

    // 3. Element columns.
    topLayer.assign(columns, n - 1);
    bottomLayer.assign(columns, 0);
    firstCell.assign(columns, 0);
    lastCell.assign(columns, 0);
    int64_t cells = 0;
    for (int32_t e = 0; e < E; ++e) {
        int32_t b;
        if (enolGiven && enol[e] > 0) {
            if (enol[e] > n)
                throw KestException("buildLayers: element " + num2str(e) + " has " + num2str(enol[e]) +
                                    " layers (enol), more than the " + num2str(n) + " of the stack.",
                                    errorKind::damagedFile);
            b = n - enol[e];
        } else {
            b = n - 1;
            for (int32_t j = 0; j < n; ++j)
                if (upper[j] < elemBathy[e]) {
                    b = j;
                    break;
                }
            enol[e] = n - b;
        }
        bottomLayer[e] = b;
        firstCell[e] = checkedCount(cells, "cells");
        cells += n - b;
        lastCell[e] = checkedCount(cells - 1, "cells");
    }

    // 4. Cell heights; a bottom cell thinner than the allowed fraction deepens the bed.
    nCells = checkedCount(cells, "cells");
    shapeRows(elemLayerHeight, size_t(E), [&](size_t e) { return n - bottomLayer[e]; });
    shapeRows(elemLayerCentreDist, size_t(E),
              [&](size_t e) { return std::max(1, n - bottomLayer[e] - 1); });
    const double f = minBottomFraction;
    for (int32_t e = 0; e < E; ++e) {
        const int32_t b = bottomLayer[e];
        double h0 = elemBathy[e] - upper[b];
        if (h0 < f * dz[b]) {
            elemBathy[e] = upper[b] + f * dz[b];
            h0 = elemBathy[e] - upper[b];
        }
        fillColumn(elemLayerHeight.row(e).data(), elemLayerCentreDist.row(e).data(), n - b, h0,
                   dz.data() + b);
    }
    elemLayerHeightInit = elemLayerHeight;
    auto bottomHeight = [&](int32_t e) { return elemLayerHeight.data[size_t(elemLayerHeight.offset[e])]; };

    // 5. Ghost columns take their inner element's bottom; their cells follow all element cells.
    for (int32_t j = 0; j < B; ++j) {
        const size_t c = size_t(E) + size_t(j);
        bottomLayer[c] = bottomLayer[m.bndFace2elem[j]];
        firstCell[c] = checkedCount(int64_t(lastCell[c - 1]) + 1, "cells");
        lastCell[c] = checkedCount(int64_t(firstCell[c]) + n - 1 - bottomLayer[c], "cells");
    }

    // 6. Face columns: inner faces, then open-boundary faces.
    nFaceColumns = I + B;
    const size_t F = size_t(nFaceColumns);
    faceTopLayer.assign(F, n - 1);
    faceBottomLayer.assign(F, 0);
    faceFirstFace3D.assign(F, 0);
    faceBottomOffset.assign(2 * F, 0);
    std::vector<double> faceBottomHeight(F);
    int64_t inner3D = 0, bnd3D = 0;
    for (size_t i = 0; i < F; ++i) {
        const int32_t e0 = m.face2elem[2 * i], e1 = m.face2elem[2 * i + 1];
        faceFirstFace3D[i] = checkedCount(inner3D + bnd3D, "vertical faces");
        int32_t fb;
        double h;
        if (i < size_t(I)) {
            const int32_t b0 = bottomLayer[e0], b1 = bottomLayer[e1];
            fb = std::max(b0, b1);
            inner3D += n - fb;
            faceBottomOffset[2 * i] = fb - b0;
            faceBottomOffset[2 * i + 1] = fb - b1;
            if (b0 == b1) {
                h = bottomHeight(e0);
                if (bottomHeight(e1) < h) h = bottomHeight(e1);
            } else {
                h = b0 > b1 ? bottomHeight(e0) : bottomHeight(e1);
            }
        } else {
            fb = bottomLayer[e0];
            bnd3D += n - fb;
            h = bottomHeight(e0);
        }
        faceBottomLayer[i] = fb;
        faceBottomHeight[i] = h;
    }
    nInnerFaces3D = checkedCount(inner3D, "vertical faces");
    nBndFaces3D = checkedCount(bnd3D, "vertical faces");
    shapeRows(faceLayerHeight, F, [&](size_t i) { return n - faceBottomLayer[i]; });
    shapeRows(faceLayerCentreDist, F, [&](size_t i) { return std::max(1, n - faceBottomLayer[i] - 1); });
    for (size_t i = 0; i < F; ++i) {
        const int32_t fb = faceBottomLayer[i];
        fillColumn(faceLayerHeight.row(i).data(), faceLayerCentreDist.row(i).data(), n - fb,
                   faceBottomHeight[i], dz.data() + fb);
    }
    faceLayerHeightInit = faceLayerHeight;

    // 7. Node layers. An interior node touches only inner faces; the bound
    // test only keeps a stray face number from indexing past the face columns.
    const int32_t N = m.nNodes;
    nodeBottomLayer.assign(size_t(N), 0);
    nodeTopLayer.assign(size_t(N), 0);
    nodeLayerOffset.assign(size_t(N), 0);
    int64_t nodeLayers = 0;
    for (int32_t i = 0; i < N; ++i) {
        int32_t lo = -1, hi = -2;
        if (m.nodeCode[i] == 0) {
            lo = 99999;
            hi = -99999;
            const int32_t start = m.nodeFaceOffset[i], end = start + m.nodeFaceCount[i];
            for (int32_t s = start; s < end; ++s) {
                const int32_t face = m.node2face[s];
                if (face < 0 || size_t(face) >= F) continue;
                lo = std::min(lo, faceBottomLayer[face]);
                hi = std::max(hi, faceTopLayer[face]);
            }
        }
        nodeBottomLayer[i] = lo;
        nodeTopLayer[i] = hi;
        nodeLayerOffset[i] = checkedCount(nodeLayers, "node layers");
        nodeLayers += hi - lo + 1;
    }
    nNodeLayers = checkedCount(nodeLayers, "node layers");

    // 8. Cells along each open boundary.
    bndNCells.assign(size_t(m.nBnds), 0);
    int64_t bndCells = 0;
    for (int32_t k = 0; k < m.nBnds; ++k) {
        int64_t sum = 0;
        const int32_t first = m.bndFirstFace[k];
        for (int32_t j = first; j < first + m.bndFaceCount[k]; ++j) sum += n - bottomLayer[m.bndFace2elem[j]];
        bndNCells[k] = checkedCount(sum, "boundary cells");
        bndCells += sum;
    }
    nBndCells = checkedCount(bndCells, "boundary cells");
    nFaces3D = checkedCount(inner3D + bnd3D, "vertical faces");

    // 9. Cells of elements.
    const size_t total = size_t(checkedCount(int64_t(nCells) + nBndCells, "cells"));
    cellVolume.assign(size_t(nCells), 0.0);
    cellCentreDepth.assign(size_t(nCells), 0.0);
    cell2elem.assign(total, 0);
    cell2layer.assign(total, 0);
    cell2top.assign(total, 0);
    for (int32_t e = 0; e < E; ++e) {
        const int32_t b = bottomLayer[e], first = firstCell[e];
        const auto height = elemLayerHeight.row(e);
        const double area = m.elemArea[e];
        for (int32_t k = 0; k < n - b; ++k) {
            const size_t c = size_t(first + k);
            cellVolume[c] = height[k] * area;
            cellCentreDepth[c] = k == 0 ? upper[b] + height[0] / 2 : layerCentreDepth[b + k];
            cell2elem[c] = e;
            cell2layer[c] = b + k;
        }
    }
    shapeRows(elemFaceBottomLayer, size_t(E),
              [&](size_t e) { return m.elemNInnerFaces[e] + m.elemNOpenFaces[e]; });
    for (int32_t e = 0; e < E; ++e) {
        const auto row = elemFaceBottomLayer.row(e);
        const int32_t* sides = m.elem2face.data() + m.elemNodeOffset[e];
        for (size_t k = 0; k < row.size(); ++k) row[k] = faceBottomLayer[sides[k]];
    }

    // 10. Cells of ghost columns, checked against the boundary count of step 8.
    for (size_t c = size_t(E); c < columns; ++c) {
        for (int32_t k = 0; k <= lastCell[c] - firstCell[c]; ++k) {
            const int64_t x = int64_t(firstCell[c]) + k;
            if (x >= int64_t(total)) throw KestException("Bugger! bnd cell2elem error 42. " + errorSuffix(),
                                                         errorKind::internal);
            cell2elem[size_t(x)] = int32_t(c);
            cell2layer[size_t(x)] = bottomLayer[c] + k;
        }
    }

    // 11.
    for (size_t c = 0; c < columns; ++c) {
        const int32_t top = firstCell[c] + topLayer[c] - bottomLayer[c];
        for (int32_t x = firstCell[c]; x <= lastCell[c]; ++x) cell2top[size_t(x)] = top;
    }

    layersBuilt = true;
    return 0;
}

}  // namespace nexolt
