#pragma once
// Built meshes for the spatial tests.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/tests/mesh_fixtures.h"

namespace nexolt::fixtures {

inline nxMesh built(nxMesh m) {
    m.buildMesh();
    return m;
}

// Unit squares side by side as quadrilaterals; cols x rows cells, element
// number row * cols + col, with the cells listed in `skip` left out (holes).
inline nxMesh squareGrid(int cols, int rows, const std::vector<int>& skip = {}) {
    std::vector<double> x, y;
    std::vector<int32_t> codes;
    for (int j = 0; j <= rows; ++j)
        for (int i = 0; i <= cols; ++i) {
            x.push_back(i);
            y.push_back(j);
            codes.push_back(99);
        }
    std::vector<std::vector<int32_t>> elems;
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < cols; ++i) {
            bool hole = false;
            for (int s : skip) hole = hole || s == j * cols + i;
            if (hole) continue;
            const int32_t a = j * (cols + 1) + i;
            elems.push_back({a, a + 1, a + cols + 2, a + cols + 1});
        }
    nxMesh m;
    setInputs(m, x, y, codes, elems);
    return built(std::move(m));
}

// Moves every node by (dx, dy) before the build: far-from-origin coordinates
// as in projected meshes.
inline nxMesh shifted(nxMesh m, double dx, double dy) {
    for (auto& v : m.nodeX) v += dx;
    for (auto& v : m.nodeY) v += dy;
    return m;
}

}  // namespace nexolt::fixtures
