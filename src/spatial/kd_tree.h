#pragma once
// The nearest-element tree: a 2-d tree over the element centres, split at the
// median of alternating axes, stored in one array (a subtree is a contiguous
// range with its median as root).
#include <cstdint>
#include <memory>
#include <vector>

#include "mesh/mesh.h"

namespace nexolt {

struct kdNode {
    double coord[2];        // the centre: x, y
    int32_t left = -1;      // subtree on the lower side of the split, or -1
    int32_t right = -1;     // subtree on the upper side, or -1
    int32_t elemIndex = 0;  // the element whose centre this is
};

struct elemKdTree {
    std::vector<kdNode> nodes;
    int32_t root = -1;  // -1 for a mesh without elements
};

// Builds the tree over the given centres (element e at index e). Every node
// splits its range so that the lower side holds no larger and the upper side
// no smaller coordinate on its axis, also where centres share coordinates.
elemKdTree buildElemKdTree(const std::vector<double>& centreX, const std::vector<double>& centreY, int32_t nElems);

// The element whose centre has the least squared distance to (x, y); among
// equal distances the lowest element number; -1 for an empty tree or a point
// with a NaN coordinate.
int32_t nearestElem(const elemKdTree& tree, double x, double y);

// The mesh's tree, built from its element centres on first use.
const elemKdTree& meshKdTree(nxMesh& m);

}  // namespace nexolt
