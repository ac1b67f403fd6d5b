// Tables of the layered mesh by cell and by node, built on first use: the
// reads and writers work by column, so an open needs neither.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "mesh/build_parallel.h"
#include "mesh/mesh3d.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

namespace {

// The faces around node i.
std::span<const int32_t> nodeStar(const nxMesh& m, int32_t i) {
    const nodeStarTable& stars = m.nodeStars();
    return {stars.node2face.data() + stars.nodeFaceOffset[i], size_t(stars.nodeFaceCount[i])};
}

// Element cells, then ghost cells; cells of a boundary count larger than the
// ghost columns stay 0, as the build leaves them.
cellTables makeCellTables(const nxMesh3D& m3) {
    cellTables t;
    const size_t total = size_t(m3.nCells) + size_t(m3.nBndCells);
    sizeZeroedAll(m3.mesh.buildThreads, total, t.cell2elem, t.cell2layer, t.cell2top);
    forEachRange(m3.mesh.buildThreads, int64_t(m3.firstCell.size()), [&](int64_t begin, int64_t end) {
        for (size_t c = size_t(begin); c < size_t(end); ++c) {
            const int32_t first = m3.firstCell[c], b = m3.bottomLayer[c];
            const int32_t top = first + m3.topLayer[c] - b;
            for (int32_t x = first; x <= m3.lastCell[c]; ++x) {
                t.cell2elem[size_t(x)] = int32_t(c);
                t.cell2layer[size_t(x)] = b + (x - first);
                t.cell2top[size_t(x)] = top;
            }
        }
    });
    return t;
}

// Node layers are int32 like the cells; a mesh that would number past that is refused.
int32_t numbered(int64_t total) {
    if (total > std::numeric_limits<int32_t>::max())
        throw KestException(
            "nodeLayers: the layered mesh would have more node layers than can be numbered (" + num2str(total) + ").",
            errorKind::damagedFile);
    return static_cast<int32_t>(total);
}

// An interior node touches only inner faces; the bound test only keeps a
// stray face number from indexing past the face columns.
nodeLayerTables makeNodeLayers(const nxMesh3D& m3) {
    const nxMesh& m = m3.mesh;
    const int32_t N = m.nNodes;
    const size_t F = size_t(m3.nFaceColumns);
    nodeLayerTables t;
    sizeZeroedAll(m3.mesh.buildThreads, size_t(N), t.bottom, t.top, t.offset);
    int64_t total = 0;
    for (int32_t i = 0; i < N; ++i) {
        int32_t lo = -1, hi = -2;
        if (m.nodeCode[i] == 0) {
            lo = 99999;
            hi = -99999;
            for (const int32_t face : nodeStar(m, i)) {
                if (face < 0 || size_t(face) >= F) continue;
                lo = std::min(lo, m3.faceBottomLayer[size_t(face)]);
                hi = std::max(hi, m3.faceTopLayer[size_t(face)]);
            }
        }
        t.bottom[size_t(i)] = lo;
        t.top[size_t(i)] = hi;
        t.offset[size_t(i)] = numbered(total);
        total += hi - lo + 1;
    }
    t.total = numbered(total);
    return t;
}

}  // namespace

const cellTables& nxMesh3D::cells() const {
    return caches_.cells.build([&] { return makeCellTables(*this); });
}

const nodeLayerTables& nxMesh3D::nodeLayers() const {
    return caches_.nodeLayers.build([&] { return makeNodeLayers(*this); });
}

}  // namespace nexolt
