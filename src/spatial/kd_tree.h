#pragma once
// The nearest-element tree: a 2-d tree over the element centres, split at the
// median of alternating axes down to small buckets. Nodes are stored in the
// order a depth-first walk visits them (lower side first), and each bucket's
// centres are copied into one array in the same order: halving x and y in
// turn, that order is a Z curve through the centres, so neighbouring queries
// read neighbouring memory, and every subtree is one contiguous block.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"

namespace nexolt {

struct kdNode {
    double split = 0;   // inner node: the split coordinate on its axis
    int32_t begin = 0;  // the subtree's centres: kdCentre [begin, end)
    int32_t end = 0;
    int32_t upper = -1;  // inner node: the upper side's subtree (the lower side's is the next node); -1 for a bucket
};

struct kdCentre {
    double x, y;
    int32_t elem;  // the element whose centre this is
};

struct elemKdTree {
    std::vector<kdNode> nodes;  // nodes[0] is the root; empty for a mesh without elements
    std::vector<kdCentre> centres;
};

// Builds the tree over the given centres (element e at index e) on up to
// `threads` threads; the tree is the same whatever the thread count. Every
// inner node splits its range so that the lower side holds no larger and the
// upper side no smaller coordinate on its axis than the split, also where
// centres share coordinates.
elemKdTree buildElemKdTree(const std::vector<double>& centreX, const std::vector<double>& centreY, int32_t nElems,
                           int threads = 1);

// The element whose centre has the least squared distance to (x, y); among
// equal distances the lowest element number; -1 for an empty tree or a point
// with a NaN coordinate.
int32_t nearestElem(const elemKdTree& tree, double x, double y);

// The mesh's tree, built from its element centres on first use.
const elemKdTree& meshKdTree(const nxMesh& m, int threads = 1);

}  // namespace nexolt
