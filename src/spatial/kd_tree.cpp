#include "spatial/kd_tree.h"

#include <cmath>
#include <limits>
#include <utility>

#include "support/kest_exception.h"

namespace nexolt {

namespace {

// NaN sorts after everything, so the partition stays a total order.
double key(const kdNode& n, int axis) {
    const double v = n.coord[axis];
    return std::isnan(v) ? std::numeric_limits<double>::infinity() : v;
}

void swapNodes(kdNode& a, kdNode& b) {
    std::swap(a.coord, b.coord);
    std::swap(a.elemIndex, b.elemIndex);
}

// Quickselect around the key of the middle node with a three-way Lomuto pass:
// keys below, equal to and above the pivot. Stopping only when the middle
// position falls into the equal block leaves every node before it no larger
// and every node after it no smaller, even with many equal keys.
void selectMedian(std::vector<kdNode>& nodes, int32_t lo, int32_t hi, int32_t md, int axis) {
    while (hi - lo > 1) {
        const double pivot = key(nodes[md], axis);
        int32_t lt = lo, i = lo, gt = hi;
        while (i < gt) {
            const double v = key(nodes[i], axis);
            if (v < pivot) {
                if (i != lt) swapNodes(nodes[i], nodes[lt]);
                ++lt, ++i;
            } else if (v > pivot) {
                swapNodes(nodes[i], nodes[--gt]);
            } else {
                ++i;
            }
        }
        if (md < lt)
            hi = lt;
        else if (md >= gt)
            lo = gt;
        else
            return;
    }
}

int32_t makeTree(std::vector<kdNode>& nodes, int32_t lo, int32_t hi, int axis) {
    if (lo >= hi) return -1;
    const int32_t md = lo + (hi - lo) / 2;
    selectMedian(nodes, lo, hi, md, axis);
    nodes[md].left = makeTree(nodes, lo, md, 1 - axis);
    nodes[md].right = makeTree(nodes, md + 1, hi, 1 - axis);
    return md;
}

struct candidate {
    double dist = std::numeric_limits<double>::infinity();
    int32_t elem = std::numeric_limits<int32_t>::max();
};

void search(const kdNode* nodes, int32_t at, int axis, double qx, double qy, candidate& best) {
    while (at >= 0) {
        const kdNode& n = nodes[at];
        const double dx = n.coord[0] - qx, dy = n.coord[1] - qy;
        const double d = dx * dx + dy * dy;
        if (d < best.dist || (d == best.dist && n.elemIndex < best.elem)) best = {d, n.elemIndex};
        const double split = axis == 0 ? dx : dy;
        search(nodes, split > 0 ? n.left : n.right, 1 - axis, qx, qy, best);
        // Nothing beyond the split is nearer than split^2, and nothing there
        // can tie unless split^2 equals the best distance: so prune only on >.
        if (split * split > best.dist) return;
        at = split > 0 ? n.right : n.left;
        axis = 1 - axis;
    }
}

}  // namespace

elemKdTree buildElemKdTree(const std::vector<double>& centreX, const std::vector<double>& centreY, int32_t nElems) {
    elemKdTree tree;
    if (nElems <= 0) return tree;
    if (centreX.size() < size_t(nElems) || centreY.size() < size_t(nElems))
        throw KestException("Nearest element: the mesh has no element centres (it was not built).");
    tree.nodes.resize(size_t(nElems));
    for (int32_t e = 0; e < nElems; ++e) {
        tree.nodes[e].coord[0] = centreX[e];
        tree.nodes[e].coord[1] = centreY[e];
        tree.nodes[e].elemIndex = e;
    }
    tree.root = makeTree(tree.nodes, 0, nElems, 0);
    return tree;
}

int32_t nearestElem(const elemKdTree& tree, double x, double y) {
    if (tree.root < 0 || std::isnan(x) || std::isnan(y)) return -1;
    candidate best;
    search(tree.nodes.data(), tree.root, 0, x, y, best);
    return best.elem == std::numeric_limits<int32_t>::max() ? -1 : best.elem;
}

const elemKdTree& meshKdTree(nxMesh& m) {
    return m.kdTree.build([&] { return buildElemKdTree(m.elemCentreX, m.elemCentreY, m.nElems); });
}

}  // namespace nexolt
