#pragma once
// Small meshes for tests and benchmarks. Each function fills only the inputs of
// an nxMesh (nodes, codes, element node lists); the caller builds.
// Standard library only, so benchmarks can include it too.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"

namespace nexolt::fixtures {

// Sets the node and element inputs of `m` from plain lists.
inline void setInputs(nxMesh& m, const std::vector<double>& x, const std::vector<double>& y,
                      const std::vector<int32_t>& codes, const std::vector<std::vector<int32_t>>& elems) {
    m.nNodes = static_cast<int32_t>(x.size());
    m.nodeX = x;
    m.nodeY = y;
    m.nodeCode = codes;
    m.nElems = static_cast<int32_t>(elems.size());
    m.elemNodeCount.clear();
    m.elem2node.clear();
    for (const auto& e : elems) {
        m.elemNodeCount.push_back(static_cast<int32_t>(e.size()));
        m.elem2node.insert(m.elem2node.end(), e.begin(), e.end());
    }
}

// One quadrilateral over the unit square, nodes (0,0),(1,0),(1,1),(0,1), codes 99.
inline nxMesh unitSquareQuad() {
    nxMesh m;
    setInputs(m, {0, 1, 1, 0}, {0, 0, 1, 1}, {99, 99, 99, 99}, {{0, 1, 2, 3}});
    return m;
}

// Nodes (0,0),(1,0),(0,1),(1,1), elements (0,1,2) and (1,3,2), codes 99.
inline nxMesh twoTriangleSquare() {
    nxMesh m;
    setInputs(m, {0, 1, 0, 1}, {0, 0, 1, 1}, {99, 99, 99, 99}, {{0, 1, 2}, {1, 3, 2}});
    return m;
}

// Deterministic pseudo-random numbers in [-1, 1) (splitmix64), identical on
// every platform, unlike the distributions of <random>.
struct fixtureRandom {
    uint64_t state;
    explicit fixtureRandom(unsigned seed) : state(0x9E3779B97F4A7C15ull ^ seed) {}
    double next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }
};

// A jittered grid over [0,nx] x [0,ny]: node (i,j) is number j*(nx+1)+i; interior
// nodes move by up to `jitter` (keep it below 0.3) in x and y. Cells with even
// i+j are counter-clockwise quadrilaterals, the others two counter-clockwise
// triangles (all cells are triangle pairs with allTriangles). Interior nodes
// get code 0, boundary nodes 99; withOpenBoundaries codes the left edge 1 and
// the right edge 2 (their corners included).
inline nxMesh generatedMesh(int nx, int ny, double jitter, unsigned seed, bool withOpenBoundaries,
                            bool allTriangles = false) {
    nxMesh m;
    const int32_t nnx = nx + 1;
    const int32_t n = nnx * (ny + 1);
    m.nNodes = n;
    m.nodeX.resize(n);
    m.nodeY.resize(n);
    m.nodeCode.resize(n);
    fixtureRandom rnd(seed);
    for (int j = 0; j <= ny; ++j) {
        for (int i = 0; i <= nx; ++i) {
            const int32_t k = j * nnx + i;
            const bool boundary = i == 0 || j == 0 || i == nx || j == ny;
            double dx = rnd.next() * jitter, dy = rnd.next() * jitter;
            if (boundary) dx = dy = 0;
            m.nodeX[k] = i + dx;
            m.nodeY[k] = j + dy;
            int32_t code = boundary ? 99 : 0;
            if (withOpenBoundaries && i == 0) code = 1;
            if (withOpenBoundaries && i == nx) code = 2;
            m.nodeCode[k] = code;
        }
    }
    const size_t cells = static_cast<size_t>(nx) * ny;
    m.elemNodeCount.reserve(2 * cells);
    m.elem2node.reserve(6 * cells);
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            const int32_t a = j * nnx + i, b = a + 1, c = a + nnx + 1, d = a + nnx;
            if (!allTriangles && (i + j) % 2 == 0) {
                m.elemNodeCount.push_back(4);
                m.elem2node.insert(m.elem2node.end(), {a, b, c, d});
            } else {
                m.elemNodeCount.push_back(3);
                m.elem2node.insert(m.elem2node.end(), {a, b, c});
                m.elemNodeCount.push_back(3);
                m.elem2node.insert(m.elem2node.end(), {a, c, d});
            }
        }
    }
    m.nElems = static_cast<int32_t>(m.elemNodeCount.size());
    return m;
}

}  // namespace nexolt::fixtures
