#include "spatial/spatial_index.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/kest_exception.h"
#include "support/parallel.h"

namespace nexolt {

namespace {

// Widening of a box: relative to the size of its coordinates, plus a floor for
// coordinates near zero.
void widen(itemBox& b, double absolute) {
    const double px = 1e-12 * (std::max(std::fabs(b.xMin), std::fabs(b.xMax)) + (b.xMax - b.xMin));
    const double py = 1e-12 * (std::max(std::fabs(b.yMin), std::fabs(b.yMax)) + (b.yMax - b.yMin));
    b.xMin -= px + absolute, b.xMax += px + absolute;
    b.yMin -= py + absolute, b.yMax += py + absolute;
}

itemBox pointsBox(const double* x, const double* y, int32_t n) {
    itemBox b{x[0], y[0], x[0], y[0]};
    bool finite = true;
    for (int32_t k = 0; k < n; ++k) {
        finite = finite && std::isfinite(x[k]) && std::isfinite(y[k]);
        b.xMin = std::min(b.xMin, x[k]), b.xMax = std::max(b.xMax, x[k]);
        b.yMin = std::min(b.yMin, y[k]), b.yMax = std::max(b.yMax, y[k]);
    }
    // std::min/max drop NaN depending on argument order; mark such boxes
    // non-finite so their items are tested everywhere.
    if (!finite) b = {NAN, NAN, NAN, NAN};
    return b;
}

constexpr int64_t minBoxesPerThread = 1 << 13;

std::vector<itemBox> elementBoxes(const nxMesh& m, int threads) {
    const size_t e = static_cast<size_t>(m.nElems);
    if (m.elemNodeCount.size() < e || m.elemNodeOffset.size() < e)
        throw KestException("Point query: the mesh has no element geometry (it was not built).");
    std::vector<itemBox> boxes(e);
    const elemCornerTable& corners = m.elemCorners();
    parallelFor(m.nElems, threads, minBoxesPerThread, [&](int64_t begin, int64_t end) {
        for (size_t k = size_t(begin); k < size_t(end); ++k) {
            const int32_t n = m.elemNodeCount[k], o = m.elemNodeOffset[k];
            if (n <= 0) {
                boxes[k] = {1, 1, 0, 0};  // no corners: claims nothing
                continue;
            }
            if (o < 0 || size_t(o) + n > corners.elemNodeX.size() || size_t(o) + n > corners.elemNodeY.size())
                throw KestException("Point query: the mesh has no element geometry (it was not built).");
            boxes[k] = pointsBox(&corners.elemNodeX[o], &corners.elemNodeY[o], n);
            // A lon/lat element across 180 degrees holds points at both ends of
            // the mesh's longitudes (and beyond them, up to the seam): it spans
            // the mesh's whole width.
            if (m.isLonLat && boxes[k].xMax - boxes[k].xMin > 180.0) boxes[k].xMin = m.xMin, boxes[k].xMax = m.xMax;
            widen(boxes[k], 1e-300);
        }
    });
    return boxes;
}

std::vector<itemBox> faceBoxes(const nxMesh& m, int threads) {
    const size_t f = static_cast<size_t>(m.nFaces);
    if (m.face2node.size() < 2 * f) throw KestException("Section: the mesh has no faces (it was not built).");
    std::vector<itemBox> boxes(f);
    parallelFor(m.nFaces, threads, minBoxesPerThread, [&](int64_t begin, int64_t end) {
        for (size_t k = size_t(begin); k < size_t(end); ++k) {
            const int32_t a = m.face2node[2 * k], b = m.face2node[2 * k + 1];
            if (a < 0 || b < 0 || a >= m.nNodes || b >= m.nNodes || size_t(m.nNodes) > m.nodeX.size() ||
                size_t(m.nNodes) > m.nodeY.size())
                throw KestException("Section: the mesh has no faces (it was not built).");
            const double x[2] = {m.nodeX[a], m.nodeX[b]}, y[2] = {m.nodeY[a], m.nodeY[b]};
            boxes[k] = pointsBox(x, y, 2);
            widen(boxes[k], 1e-9);
        }
    });
    return boxes;
}

// One part of the mesh's index, built on its own the first time it is asked for.
template <class Member, class Make>
const boxGrid& part(const nxMesh& m, Member member, Make make) {
    const spatialIndex& index = m.caches.index.build([] { return spatialIndex{}; });
    return (index.*member).build(make);
}

}  // namespace

const boxGrid& elementGrid(const nxMesh& m, int threads) {
    return part(m, &spatialIndex::elems,
                [&] { return boxGrid(elementBoxes(m, threads), boxGrid::shape::cells, threads); });
}

const boxGrid& faceGrid(const nxMesh& m, int threads) {
    return part(m, &spatialIndex::faces,
                [&] { return boxGrid(faceBoxes(m, threads), boxGrid::shape::cells, threads); });
}

}  // namespace nexolt
