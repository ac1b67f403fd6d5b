#pragma once
// Meshes whose boundary meets itself, for the circumference and boundary ring
// tests. Inputs only, counter-clockwise elements; build them with built().
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/tests/mesh_fixtures.h"

namespace nexolt::fixtures {

// Two unit squares [0,1]x[0,1] and [1,2]x[1,2] touching at node 2 (1,1);
// nodes (0,0) (1,0) (1,1) (0,1) (2,1) (2,2) (1,2).
inline nxMesh cornerBlocks() {
    nxMesh m;
    setInputs(m, {0, 1, 1, 0, 2, 2, 1}, {0, 0, 1, 1, 1, 2, 2}, std::vector<int32_t>(7, 99),
              {{0, 1, 2, 3}, {2, 4, 5, 6}});
    return m;
}

// The square [0,2]x[0,2] less the triangular island (4, 5, 6), whose corner 4
// lies on the top edge: nodes (0,0) (2,0) (2,2) (0,2) (1,2) (0.7,1) (1.3,1).
inline nxMesh islandTouchingTheCoast() {
    nxMesh m;
    setInputs(m, {0, 2, 2, 0, 1, 0.7, 1.3}, {0, 0, 2, 2, 2, 1, 1}, std::vector<int32_t>(7, 99),
              {{0, 1, 6}, {0, 6, 5}, {1, 2, 6}, {2, 4, 6}, {4, 3, 5}, {3, 0, 5}});
    return m;
}

// Three triangles sharing corner 0 (0,0) with gaps between them, so the
// boundary passes node 0 three times: (0,1,2), (0,3,4), (0,5,6) with nodes
// (2,0) (2,1) (-1,2) (-2,1) (-1,-2) (1,-2).
inline nxMesh triangleFan() {
    nxMesh m;
    setInputs(m, {0, 2, 2, -1, -2, -1, 1}, {0, 0, 1, 2, 1, -2, -2}, std::vector<int32_t>(7, 99),
              {{0, 1, 2}, {0, 3, 4}, {0, 5, 6}});
    return m;
}

// Appends nodes that no element uses.
inline nxMesh withUnusedNodes(nxMesh m, const std::vector<double>& x, const std::vector<double>& y) {
    m.nodeX.insert(m.nodeX.end(), x.begin(), x.end());
    m.nodeY.insert(m.nodeY.end(), y.begin(), y.end());
    m.nodeCode.insert(m.nodeCode.end(), x.size(), 99);
    m.nNodes = static_cast<int32_t>(m.nodeX.size());
    return m;
}

// Moves the nodes by (dx, dy) and rounds them to float32, as a result file
// stores them.
inline nxMesh shiftedToFloat(nxMesh m, double dx, double dy) {
    for (auto& v : m.nodeX) v = static_cast<float>(v + dx);
    for (auto& v : m.nodeY) v = static_cast<float>(v + dy);
    return m;
}

}  // namespace nexolt::fixtures
