// Sections on meshes as projects have them: UTM-size coordinates, nodes
// rounded to float32, faces exactly horizontal or vertical, polylines with
// vertices on nodes and faces and running along faces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/tests/mesh_fixtures.h"
#include "spatial/section.h"
#include "spatial/tests/spatial_fixtures.h"

using namespace nexolt;
using namespace nexolt::fixtures;

namespace {

constexpr double cell = 100;  // m
constexpr int cells = 20;
constexpr double utmX = 500000, utmY = 6000000;

// cells x cells squares of 100 m with the lower left corner at (x0, y0);
// element (column i, row j) is number j * cells + i.
nxMesh utmGrid(double x0, double y0) {
    std::vector<double> x, y;
    for (int j = 0; j <= cells; ++j)
        for (int i = 0; i <= cells; ++i) {
            x.push_back(double(float(x0 + i * cell)));
            y.push_back(double(float(y0 + j * cell)));
        }
    std::vector<std::vector<int32_t>> elems;
    for (int j = 0; j < cells; ++j)
        for (int i = 0; i < cells; ++i) {
            const int32_t a = j * (cells + 1) + i;
            elems.push_back({a, a + 1, a + cells + 2, a + cells + 1});
        }
    nxMesh m;
    setInputs(m, x, y, std::vector<int32_t>(x.size(), 99), elems);
    return built(std::move(m));
}

struct run {
    int32_t elem;
    double length;
};

// The pieces with a length, neighbours in one element joined: what a section
// covers, whichever way it was cut into pieces.
std::vector<run> runs(const sectionPieces& p) {
    std::vector<run> out;
    double from = 0;
    for (size_t k = 0; k < p.elems.size(); ++k) {
        const double length = p.dists[k] - from;
        from = p.dists[k];
        if (length <= 0) continue;
        if (!out.empty() && out.back().elem == p.elems[k])
            out.back().length += length;
        else
            out.push_back({p.elems[k], length});
    }
    return out;
}

void expectRuns(const std::vector<run>& got, const std::vector<run>& expected, double tolerance) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].elem, expected[k].elem) << "run " << k;
        EXPECT_NEAR(got[k].length, expected[k].length, tolerance) << "run " << k;
    }
}

// The runs of an axis-parallel section on the grid, from the grid's rows and
// columns alone. A line on a grid line runs along faces: it belongs to the
// cells above it or right of it (those that point location gives for points
// on it), or to the others where the line runs along the grid's edge.
std::vector<run> gridRuns(bool horizontal, double level, double from, double to) {
    const double lo = std::min(from, to), hi = std::max(from, to);
    std::vector<double> cuts{from};
    for (int i = 0; i <= cells; ++i) {
        const double c = i * cell;
        if (c > lo && c < hi) cuts.push_back(c);
    }
    if (to < from) std::sort(cuts.begin() + 1, cuts.end(), std::greater<>());
    cuts.push_back(to);
    const auto valid = [](int k) { return k >= 0 && k < cells; };
    int across = -1;
    if (const double q = level / cell; q != std::floor(q)) {
        across = valid(int(std::floor(q))) ? int(std::floor(q)) : -1;
    } else {
        const int g = int(q);
        across = valid(g) ? g : valid(g - 1) ? g - 1 : -1;
    }
    std::vector<run> out;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        const int along = int(std::floor(0.5 * (cuts[k] + cuts[k + 1]) / cell));
        const int32_t e = across < 0 || !valid(along) ? -1
                          : horizontal                ? across * cells + along
                                                      : along * cells + across;
        const double length = std::fabs(cuts[k + 1] - cuts[k]);
        if (!out.empty() && out.back().elem == e)
            out.back().length += length;
        else
            out.push_back({e, length});
    }
    return out;
}

}  // namespace

TEST(SectionAtUtm, PolylinesOnAGridOf100mSquares) {
    struct line {
        const char* what;
        std::vector<double> x, y;  // relative to the grid's corner
        std::vector<run> expected;
    };
    const double d50 = std::hypot(50.0, 50.0), d100 = std::hypot(100.0, 100.0), s = std::hypot(25.0, 50.0);
    const line lines[] = {
        {"horizontal across 8 elements",
         {150, 850},
         {550, 550},
         {{101, 50}, {102, 100}, {103, 100}, {104, 100}, {105, 100}, {106, 100}, {107, 100}, {108, 50}}},
        {"vertex on a vertical face", {150, 200, 250}, {550, 550, 650}, {{101, 50}, {102, s}, {122, s}}},
        {"diagonal through two nodes", {150, 350}, {150, 350}, {{21, d50}, {42, d100}, {63, d50}}},
        {"vertex on a node, turning back down", {150, 200, 250}, {150, 200, 150}, {{21, d50}, {22, d50}}},
        {"along an inner grid line either way: the cells above",
         {150, 450, 150},
         {500, 500, 500},
         {{101, 50}, {102, 100}, {103, 100}, {104, 100}, {103, 100}, {102, 100}, {101, 50}}},
        {"along a vertical grid line either way: the cells to the right",
         {300, 300, 300},
         {750, 950, 750},
         {{143, 50}, {163, 100}, {183, 100}, {163, 100}, {143, 50}}},
        {"along the right boundary: the cells inside", {2000, 2000}, {150, 350}, {{39, 50}, {59, 100}, {79, 50}}},
        {"along the bottom boundary either way: the cells inside",
         {150, 350, 150},
         {0, 0, 0},
         {{1, 50}, {2, 100}, {3, 100}, {2, 100}, {1, 50}}},
        {"from outside through the corner node", {-50, 50}, {-50, 50}, {{-1, d50}, {0, d50}}},
        {"from a face, along it, then off it", {200, 200, 250}, {550, 650, 650}, {{102, 50}, {122, 100}}},
        {"from a face, along it, then off to the other side",
         {200, 200, 150},
         {550, 650, 650},
         {{102, 50}, {122, 50}, {121, 50}}},
        {"out through the top and back in",
         {1950, 1950, 1850},
         {1950, 2050, 1950},
         {{399, 50}, {-1, 50 + std::hypot(100.0, 100.0) / 2}, {398, std::hypot(100.0, 100.0) / 2}}},
    };
    const nxMesh m = utmGrid(utmX, utmY);
    for (const line& c : lines) {
        SCOPED_TRACE(c.what);
        std::vector<double> x = c.x, y = c.y;
        for (auto& v : x) v += utmX;
        for (auto& v : y) v += utmY;
        nxMesh copy = m;
        expectRuns(runs(sectionPolyline(copy, int32_t(x.size()), x.data(), y.data())), c.expected, 1e-6);
    }
}

// The fault as reported: random horizontal and vertical sections on the
// grid at UTM coordinates, one in four on a grid line, against the runs
// computed from the grid's rows and columns.
TEST(SectionAtUtm, RandomAxisParallelSectionsMatchTheGrid) {
    nxMesh m = utmGrid(utmX, utmY);
    fixtureRandom rnd(21);
    const double span = cells * cell;
    for (int k = 0; k < 400; ++k) {
        const bool horizontal = k % 2 == 0;
        double level = span * (0.52 + 0.55 * rnd.next());
        if (k % 4 >= 2) level = cell * std::round(level / cell);
        const double from = span * (0.5 + 0.55 * rnd.next()), to = span * (0.5 + 0.55 * rnd.next());
        if (from == to) continue;
        const double x[2] = {horizontal ? utmX + from : utmX + level, horizontal ? utmX + to : utmX + level};
        const double y[2] = {horizontal ? utmY + level : utmY + from, horizontal ? utmY + level : utmY + to};
        SCOPED_TRACE(testing::Message() << k << (horizontal ? " horizontal at " : " vertical at ") << level << " from "
                                        << from << " to " << to);
        const sectionPieces p = sectionPolyline(m, 2, x, y);
        expectRuns(runs(p), gridRuns(horizontal, level, from, to), 1e-6);
        EXPECT_NEAR(p.dists.back(), std::fabs(to - from), 1e-6);
    }
}

namespace {

// A jittered mesh of mixed triangles and quadrilaterals with 100 m cells and
// two holes, its nodes on the coarsest grid that float32 holds exactly at
// every offset used here (1/16 m in x, 1/2 m in y), given relative to the
// offset; faces come out exactly horizontal or vertical now and then, as in
// files.
nxMesh jitteredBase(unsigned seed) {
    nxMesh g = generatedMesh(24, 18, 0.3, seed, false);
    for (auto& v : g.nodeX) v = std::round(v * cell * 16) / 16;
    for (auto& v : g.nodeY) v = std::round(v * cell * 2) / 2;
    // Holes: drop two cells' elements (islands inside the mesh).
    std::vector<std::vector<int32_t>> elems;
    for (int32_t e = 0, o = 0; e < g.nElems; o += g.elemNodeCount[e], ++e) {
        const int32_t first = g.elem2node[o];
        const int32_t i = first % 25, j = first / 25;
        if ((i == 5 && j == 4) || (i >= 15 && i <= 16 && j >= 10 && j <= 11)) continue;
        elems.emplace_back(g.elem2node.begin() + o, g.elem2node.begin() + o + g.elemNodeCount[e]);
    }
    nxMesh m;
    setInputs(m, g.nodeX, g.nodeY, g.nodeCode, elems);
    return m;
}

// Polyline vertices of few bits (multiples of 2^-12 m), so that moving them
// by the offsets is exact: random points, nodes, midpoints of faces, runs
// along a face and along its line beyond its ends, level runs through nodes.
std::vector<std::pair<double, double>> polyline(const nxMesh& m, fixtureRandom& rnd) {
    const auto fewBits = [](double v) { return std::round(v * 4096) / 4096; };
    const int n = 2 + int((rnd.next() + 1) * 2.5);
    std::vector<std::pair<double, double>> p;
    for (int k = 0; k < n; ++k) {
        const int32_t f = int32_t((rnd.next() + 1) / 2 * m.nFaces);
        const double ax = m.nodeX[m.face2node[2 * f]], ay = m.nodeY[m.face2node[2 * f]];
        const double bx = m.nodeX[m.face2node[2 * f + 1]], by = m.nodeY[m.face2node[2 * f + 1]];
        switch (int((rnd.next() + 1) * 3)) {
            case 0:
                p.emplace_back(fewBits(-200 + 2800 * (rnd.next() + 1) / 2),
                               fewBits(-200 + 2200 * (rnd.next() + 1) / 2));
                break;
            case 1:
                p.emplace_back(ax, ay);
                break;
            case 2:
                p.emplace_back((ax + bx) / 2, (ay + by) / 2);
                break;
            case 3:
                p.emplace_back(ax, ay), p.emplace_back(bx, by);
                break;  // along the face
            case 4:
                p.emplace_back(ax - (bx - ax), ay - (by - ay)), p.emplace_back(bx + (bx - ax), by + (by - ay));
                break;
            default:
                p.emplace_back(ax - 150, ay), p.emplace_back(ax + 150, ay);
                break;  // level through a node
        }
    }
    return p;
}

}  // namespace

TEST(SectionAtUtm, SamePiecesWhereverTheMeshLies) {
    const double offsets[][2] = {{utmX, utmY}, {700000, 200000}};
    for (unsigned seed : {1u, 2u}) {
        const nxMesh base = jitteredBase(seed);
        nxMesh here = built(base);
        std::vector<nxMesh> moved;
        for (const auto& o : offsets) {
            moved.push_back(built(shifted(base, o[0], o[1])));
            for (int32_t i = 0; i < base.nNodes; ++i) {  // the nodes are what float32 files hold
                ASSERT_EQ(double(float(moved.back().nodeX[i])), moved.back().nodeX[i]);
                ASSERT_EQ(double(float(moved.back().nodeY[i])), moved.back().nodeY[i]);
            }
        }
        fixtureRandom rnd(seed);
        for (int k = 0; k < 300; ++k) {
            const auto line = polyline(here, rnd);
            std::vector<double> x, y;
            for (const auto& [px, py] : line) x.push_back(px), y.push_back(py);
            SCOPED_TRACE(testing::Message() << "seed " << seed << " line " << k);
            const sectionPieces origin = sectionPolyline(here, int32_t(x.size()), x.data(), y.data());
            double length = 0;
            for (size_t i = 1; i < x.size(); ++i) length += std::hypot(x[i] - x[i - 1], y[i] - y[i - 1]);
            ASSERT_NEAR(origin.dists.back(), length, 1e-9 * length);
            for (size_t j = 0; j < moved.size(); ++j) {
                std::vector<double> mx = x, my = y;
                for (auto& v : mx) v += offsets[j][0];
                for (auto& v : my) v += offsets[j][1];
                const sectionPieces far = sectionPolyline(moved[j], int32_t(mx.size()), mx.data(), my.data());
                const sectionPieces plain =
                    sectionPolyline(moved[j], int32_t(mx.size()), mx.data(), my.data(), faceSearch::everyFace);
                ASSERT_EQ(far.elems, origin.elems) << "offset " << j;
                ASSERT_EQ(far.elems, plain.elems) << "offset " << j;
                for (size_t i = 0; i < far.dists.size(); ++i) {
                    ASSERT_NEAR(far.dists[i], origin.dists[i], 1e-9 * length) << "offset " << j << " piece " << i;
                    ASSERT_EQ(far.dists[i], plain.dists[i]) << "offset " << j << " piece " << i;
                }
            }
        }
    }
}

namespace {

// Whether the line through node n in direction (a, b) meets another node
// (exact for float32 nodes and directions of few bits). float32 nodes lie on
// a lattice, so such a line may run along a face, and a line beside it may
// rightly take the element on the face's other side.
bool lineMeetsAnotherNode(const nxMesh& m, int32_t n, double a, double b) {
    for (int32_t q = 0; q < m.nNodes; ++q)
        if (q != n && (m.nodeX[q] - m.nodeX[n]) * b == (m.nodeY[q] - m.nodeY[n]) * a) return true;
    return false;
}

}  // namespace

// A line that passes a node by far less than one rounding step (here about
// 1e-20 m) crosses the faces around it at positions that rounding cannot
// order; the long pieces after the node are still those of the line through
// it. With u one rounding step of the node's y, the line from n - (a, b + u)
// to n + (a - a u / b, b) misses n by |a / b| u^2 / length, on the side of -a / b.
TEST(SectionAtUtm, PassingANodeByFarLessThanRounding) {
    nxMesh g = generatedMesh(30, 30, 0.25, 4, false);
    for (auto& v : g.nodeX) v = double(float(utmX + cell * v));
    for (auto& v : g.nodeY) v = double(float(utmY + cell * v));
    nxMesh m = built(std::move(g));
    const auto longRuns = [](const sectionPieces& p) {
        std::vector<run> out;
        for (const run& r : runs(p))
            if (r.length > 1e-3) out.push_back(r);
        return out;
    };
    const double ratios[] = {-3, -2, -1.5, -1, -0.5, -0.25, 0.25, 0.5, 1, 1.5, 2, 3};
    for (int32_t row = 2; row < 29; row += 3) {
        for (int32_t column = 2; column < 29; column += 2) {
            const int32_t n = 31 * row + column;
            const double nx = m.nodeX[n], ny = m.nodeY[n];
            const double u = std::nextafter(ny, 2 * ny) - ny;
            for (double ratio : ratios) {
                for (double b : {-120.0, 120.0}) {
                    const double a = ratio * b;
                    if (lineMeetsAnotherNode(m, n, a, b)) continue;
                    const double x[2] = {nx - a, nx + a - ratio * u}, y[2] = {ny - b - u, ny + b};
                    ASSERT_EQ(x[1] - (nx + a), -ratio * u);  // the ends hold the construction exactly
                    ASSERT_EQ(ny - (ny - b - u), b + u);
                    const double tx[2] = {nx - a, nx + a}, ty[2] = {ny - b, ny + b};
                    SCOPED_TRACE(testing::Message() << "node " << n << ", a " << a << ", b " << b);
                    const std::vector<run> expected = longRuns(sectionPolyline(m, 2, tx, ty));
                    ASSERT_NO_FATAL_FAILURE(expectRuns(longRuns(sectionPolyline(m, 2, x, y)), expected, 1e-3));
                }
            }
        }
    }
}
