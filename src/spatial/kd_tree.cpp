#include "spatial/kd_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "support/kest_exception.h"
#include "support/parallel.h"

namespace nexolt {

namespace {

constexpr int32_t bucketSize = 8;                // centres per bucket: a scan of a few cache lines
constexpr int32_t minParallelSubtree = 1 << 13;  // below this a thread costs more than the subtree

// NaN sorts after everything, so the partition stays a total order.
double key(const kdCentre& c, int axis) {
    const double v = axis == 0 ? c.x : c.y;
    return std::isnan(v) ? std::numeric_limits<double>::infinity() : v;
}

// Puts the centre of rank md (by the axis key) at md, no larger keys before it
// and no smaller after it, however many keys are equal. The standard
// introselect keeps this linear on the regular, row-ordered centres of
// structured meshes, where a pivot taken from the middle position each round
// removed only a sliver of the range.
void selectMedian(kdCentre* c, int32_t lo, int32_t hi, int32_t md, int axis) {
    std::nth_element(c + lo, c + md, c + hi,
                     [axis](const kdCentre& a, const kdCentre& b) { return key(a, axis) < key(b, axis); });
}

// The node counts of subtrees over m and m + 1 centres: a range of n > bucketSize
// centres splits into floor(n / 2) and ceil(n / 2).
std::pair<int64_t, int64_t> subtreeSizes(int64_t m) {
    if (m + 1 <= bucketSize) return {1, 1};
    const auto [a, b] = subtreeSizes(m / 2);  // f(k), f(k + 1) with k = m / 2
    const int64_t fm = m <= bucketSize ? 1 : (m % 2 == 0 ? 1 + 2 * a : 1 + a + b);
    const int64_t fm1 = m % 2 == 0 ? 1 + a + b : 1 + 2 * b;
    return {fm, fm1};
}

int64_t subtreeNodes(int64_t n) { return subtreeSizes(n).first; }

struct treeBuilder {
    elemKdTree& tree;

    // The subtree over centres [lo, hi) at node `at`, its lower side next to
    // it and its upper side after the whole lower subtree; the two sides are
    // built at the same time when threads are left.
    void build(int32_t lo, int32_t hi, int axis, int32_t at, int threads) {
        kdNode& node = tree.nodes[size_t(at)];
        node.begin = lo, node.end = hi;
        if (hi - lo <= bucketSize) return;
        const int32_t md = lo + (hi - lo) / 2;
        selectMedian(tree.centres.data(), lo, hi, md, axis);
        node.split = key(tree.centres[size_t(md)], axis);
        node.upper = at + 1 + static_cast<int32_t>(subtreeNodes(md - lo));
        const int32_t lower = at + 1, upper = node.upper;
        if (threads < 2 || hi - lo < minParallelSubtree) {
            build(lo, md, 1 - axis, lower, 1);
            build(md, hi, 1 - axis, upper, 1);
            return;
        }
        const int lowerThreads = threads / 2;
        parallelFor(2, 2, 1, [&](int64_t side, int64_t) {
            if (side == 0)
                build(lo, md, 1 - axis, lower, lowerThreads);
            else
                build(md, hi, 1 - axis, upper, threads - lowerThreads);
        });
    }
};

struct candidate {
    double dist = std::numeric_limits<double>::infinity();
    int32_t elem = std::numeric_limits<int32_t>::max();
};

void scanBucket(const kdCentre* c, int32_t begin, int32_t end, double qx, double qy, candidate& best) {
    for (int32_t i = begin; i < end; ++i) {
        const double dx = c[i].x - qx, dy = c[i].y - qy;
        const double d = dx * dx + dy * dy;
        if (d < best.dist || (d == best.dist && c[i].elem < best.elem)) best = {d, c[i].elem};
    }
}

void search(const elemKdTree& tree, int32_t at, int axis, double qx, double qy, candidate& best) {
    for (;;) {
        const kdNode& n = tree.nodes[size_t(at)];
        if (n.upper < 0) return scanBucket(tree.centres.data(), n.begin, n.end, qx, qy, best);
        const double split = n.split - (axis == 0 ? qx : qy);
        const int32_t nearSide = split > 0 ? at + 1 : n.upper, farSide = split > 0 ? n.upper : at + 1;
        search(tree, nearSide, 1 - axis, qx, qy, best);
        // Nothing beyond the split is nearer than split^2, and nothing there
        // can tie unless split^2 equals the best distance: so prune only on >.
        if (split * split > best.dist) return;
        at = farSide;
        axis = 1 - axis;
    }
}

}  // namespace

elemKdTree buildElemKdTree(const std::vector<double>& centreX, const std::vector<double>& centreY, int32_t nElems,
                           int threads) {
    elemKdTree tree;
    if (nElems <= 0) return tree;
    if (centreX.size() < size_t(nElems) || centreY.size() < size_t(nElems))
        throw KestException("Nearest element: the mesh has no element centres (it was not built).");
    tree.centres.resize(size_t(nElems));
    parallelFor(nElems, threads, minParallelSubtree, [&](int64_t begin, int64_t end) {
        for (int64_t e = begin; e < end; ++e)
            tree.centres[size_t(e)] = {centreX[size_t(e)], centreY[size_t(e)], static_cast<int32_t>(e)};
    });
    tree.nodes.resize(size_t(subtreeNodes(nElems)));
    treeBuilder{tree}.build(0, nElems, 0, 0, threads);
    return tree;
}

int32_t nearestElem(const elemKdTree& tree, double x, double y) {
    if (tree.nodes.empty() || std::isnan(x) || std::isnan(y)) return -1;
    candidate best;
    search(tree, 0, 0, x, y, best);
    return best.elem == std::numeric_limits<int32_t>::max() ? -1 : best.elem;
}

const elemKdTree& meshKdTree(const nxMesh& m, int threads) {
    return m.caches.kdTree.build([&] { return buildElemKdTree(m.elemCentreX, m.elemCentreY, m.nElems, threads); });
}

}  // namespace nexolt
