#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "spatial/boundary_geometry.h"
#include "spatial/boundary_rings.h"
#include "spatial/circumference.h"
#include "spatial/predicates.h"
#include "spatial/tests/boundary_fixtures.h"
#include "spatial/tests/spatial_fixtures.h"
#include "support/kest_exception.h"

using namespace nexolt;
using namespace nexolt::fixtures;

namespace {

// A ring as the tests spell it: 'E' exterior or 'I' interior, and its nodes.
using ring = std::pair<char, std::vector<int32_t>>;

std::vector<ring> rings(const nxMesh& m) {
    std::vector<ring> out;
    for (const boundaryRing& r : findBoundaryRings(m).rings) out.push_back({r.exterior ? 'E' : 'I', r.nodes});
    return out;
}

// The same rings in a fixed order, for rings whose order the mesh leaves open (equal areas).
std::vector<ring> sorted(std::vector<ring> r) {
    std::sort(r.begin(), r.end());
    return r;
}

struct ringCase {
    const char* name;
    nxMesh mesh;
    std::vector<ring> expected;  // sorted
};

// The orientation sign in 128-bit integers, for coordinates that are
// multiples of 2^-34 below 2^24 (every double from 2^18 up is).
int orientByIntegers(double ax, double ay, double bx, double by, double cx, double cy) {
    const auto fixed = [](double v) {
        const double scaled = std::ldexp(v, 34);
        EXPECT_EQ(scaled, std::trunc(scaled));
        return static_cast<__int128>(scaled);
    };
    const __int128 d =
        (fixed(bx) - fixed(ax)) * (fixed(cy) - fixed(ay)) - (fixed(by) - fixed(ay)) * (fixed(cx) - fixed(ax));
    return d > 0 ? 1 : d < 0 ? -1 : 0;
}

int naiveSign(double ax, double ay, double bx, double by, double cx, double cy) {
    const double d = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
    return d > 0 ? 1 : d < 0 ? -1 : 0;
}

}  // namespace

TEST(BoundaryRings, OrientationSignsAreExactAtUtmCoordinates) {
    // A point moved by single units in the last place next to the line
    // through two far points at UTM size (northings 6.3e6 and 1.3e7): the
    // rounded determinant gets many of these signs wrong.
    const double s = 0x1p19, ulp = 0x1p-34;
    int naiveWrong = 0;
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 64; ++j) {
            const double px = 0.5 * s + i * ulp, py = 0.5 * s + j * ulp;
            const double qx = 12 * s, qy = 12 * s, rx = 24 * s, ry = 24 * s;
            const int expected = orientByIntegers(px, py, qx, qy, rx, ry);
            ASSERT_EQ(orient2d(px, py, qx, qy, rx, ry), expected) << i << " " << j;
            ASSERT_EQ(orient2d(qx, qy, px, py, rx, ry), -expected) << i << " " << j;
            ASSERT_EQ(orient2d(rx, ry, px, py, qx, qy), expected) << i << " " << j;
            naiveWrong += naiveSign(px, py, qx, qy, rx, ry) != expected;
        }
    EXPECT_GT(naiveWrong, 100);

    // Nearly collinear triples of mesh size at UTM offsets.
    fixtureRandom rnd(7);
    for (int k = 0; k < 20000; ++k) {
        const double ax = 500000 + 1000 * rnd.next(), ay = 6000000 + 1000 * rnd.next();
        const double bx = ax + 50 * rnd.next(), by = ay + 50 * rnd.next(), t = 2 * rnd.next();
        const double cx = ax + t * (bx - ax) + std::ldexp(rnd.next(), -32), cy = ay + t * (by - ay);
        ASSERT_EQ(orient2d(ax, ay, bx, by, cx, cy), orientByIntegers(ax, ay, bx, by, cx, cy)) << k;
    }
}

TEST(BoundaryRings, PinchNodesSplitTheBoundaryIntoSimpleRings) {
    const std::vector<ringCase> cases = {
        {"unit square", unitSquareQuad(), {{'E', {2, 3, 0, 1}}}},
        {"blocks touching at a corner", cornerBlocks(), {{'E', {2, 3, 0, 1}}, {'E', {5, 6, 2, 4}}}},
        {"island touching the top edge", islandTouchingTheCoast(), {{'E', {2, 4, 3, 0, 1}}, {'I', {4, 6, 5}}}},
        {"three triangles on one corner", triangleFan(), {{'E', {0, 5, 6}}, {'E', {2, 0, 1}}, {'E', {3, 4, 0}}}},
        {"island apart from the coast",
         squareGrid(3, 3, {4}),
         {{'E', {12, 8, 4, 0, 1, 2, 3, 7, 11, 15, 14, 13}}, {'I', {9, 10, 6, 5}}}},
        // Holes (1,1) and (2,2) of a 4 x 4 grid touch each other at node (2,2).
        {"islands touching each other",
         squareGrid(4, 4, {5, 10}),
         {{'E', {20, 15, 10, 5, 0, 1, 2, 3, 4, 9, 14, 19, 24, 23, 22, 21}},
          {'I', {11, 12, 7, 6}},
          {'I', {17, 18, 13, 12}}}},
        // The 2 x 2 grid without its corners (0,1) and (1,0): cells 0 and 3 meet at the middle node.
        {"checkerboard", squareGrid(2, 2, {1, 2}), {{'E', {3, 0, 1, 4}}, {'E', {7, 4, 5, 8}}}},
        // A U of cells and a cell above its bay touching both arms at a corner:
        // the bay is closed but lies in neither part, so it is no island.
        {"part closing a bay at two nodes",
         squareGrid(3, 4, {4, 7, 9, 11}),
         {{'E', {12, 8, 4, 0, 1, 2, 3, 7, 11, 15, 14, 10, 6, 5, 9, 13}}, {'E', {17, 13, 14, 18}}}},
        {"unused nodes",
         withUnusedNodes(cornerBlocks(), {1.5, 0.5, 5}, {9, 0.5, -3}),
         {{'E', {2, 3, 0, 1}}, {'E', {5, 6, 2, 4}}}},
    };
    for (const ringCase& c : cases) {
        for (const auto& [dx, dy] :
             std::vector<std::pair<double, double>>{{0, 0}, {500000, 6000000}, {700000, 200000}}) {
            const nxMesh m = built(shiftedToFloat(c.mesh, dx, dy));
            EXPECT_EQ(sorted(rings(m)), sorted(c.expected)) << c.name << " at " << dx << ", " << dy;
        }
    }
}

// The mesh in lon/lat degrees across 180: each unit a twentieth of a degree,
// x 0 at longitude 179.9, in the 0..360 or the -180..180 convention.
nxMesh acrossTheSeam(nxMesh m, bool signedConvention) {
    for (auto& v : m.nodeX) {
        v = static_cast<float>(179.9 + 0.05 * v);
        if (signedConvention && v > 180) v = static_cast<float>(v - 360);
    }
    for (auto& v : m.nodeY) v = static_cast<float>(-5 + 0.05 * v);
    m.projection = "LONLAT";
    return m;
}

TEST(BoundaryRings, LonLatMeshesAcross180DegreesHaveTheirPlainRingsInEitherConvention) {
    const std::vector<std::pair<const char*, nxMesh>> cases = {
        {"island apart from the coast", squareGrid(4, 3, {5})},
        {"island touching the top edge", islandTouchingTheCoast()},
        {"three triangles on one corner", triangleFan()},
        {"blocks touching at a corner", cornerBlocks()},
    };
    for (const auto& [name, plain] : cases) {
        const std::vector<ring> expected = rings(built(plain));
        for (bool signedConvention : {false, true}) {
            const nxMesh m = built(acrossTheSeam(plain, signedConvention));
            EXPECT_EQ(rings(m), expected) << name << (signedConvention ? ", -180..180" : ", 0..360");
            const nxMesh reference = built(plain);
            EXPECT_EQ(circumferenceNodeList(m, circumferenceFaces(m)),
                      circumferenceNodeList(reference, circumferenceFaces(reference)))
                << name;
        }
    }
}

TEST(BoundaryRings, ExteriorsComeFirstThenIslandsEachByDecreasingArea) {
    // Parts: a 1 x 1 square far east, and a 3 x 3 grid (nodes 0..15) with
    // its middle cell missing; the square's nodes follow the grid's.
    nxMesh m = squareGrid(3, 3, {4});
    std::vector<std::vector<int32_t>> elems;
    for (int32_t e = 0; e < m.nElems; ++e)
        elems.emplace_back(m.elem2node.begin() + m.elemNodeOffset[e],
                           m.elem2node.begin() + m.elemNodeOffset[e] + m.elemNodeCount[e]);
    elems.push_back({16, 17, 18, 19});
    std::vector<double> x = m.nodeX, y = m.nodeY;
    x.resize(16), y.resize(16);
    x.insert(x.end(), {10, 11, 11, 10});
    y.insert(y.end(), {0, 0, 1, 1});
    nxMesh parts;
    setInputs(parts, x, y, std::vector<int32_t>(20, 99), elems);
    parts = built(std::move(parts));
    const boundaryRingSet& set = findBoundaryRings(parts);
    ASSERT_EQ(set.rings.size(), 3u);
    EXPECT_TRUE(set.rings[0].exterior);
    EXPECT_EQ(set.rings[0].area, 9);
    EXPECT_TRUE(set.rings[1].exterior);
    EXPECT_EQ(set.rings[1].nodes, (std::vector<int32_t>{18, 19, 16, 17}));
    EXPECT_EQ(set.rings[1].area, 1);
    EXPECT_FALSE(set.rings[2].exterior);
    EXPECT_EQ(set.rings[2].area, 1);
}

TEST(BoundaryRings, JitteredMeshesAtUtmOffsetsHaveOneRingPerBoundary) {
    // Every boundary face is used by exactly one ring, consecutive nodes are
    // the ends of a boundary face, and the areas add up to the elements'.
    for (const auto& [dx, dy] : std::vector<std::pair<double, double>>{{0, 0}, {500000, 6000000}}) {
        const nxMesh m = built(shiftedToFloat(generatedMesh(12, 9, 0.25, 5, true), dx, dy));
        const boundaryRingSet& set = findBoundaryRings(m);
        ASSERT_EQ(set.rings.size(), 1u);
        EXPECT_TRUE(set.rings[0].exterior);
        EXPECT_EQ(set.rings[0].nodes.size(), size_t(m.nFaces - m.nInnerFaces));
        EXPECT_EQ(set.rings[0].nodes.front(), 9 * 13);  // (0, 9): the northernmost, lowest number
        double elements = 0;
        for (double a : m.elemArea) elements += a;
        EXPECT_NEAR(set.rings[0].area, elements, 1e-9 * elements);
    }
}

TEST(BoundaryRings, AreCachedInTheMeshOnce) {
    nxMesh m = built(cornerBlocks());
    const boundaryRingSet& first = meshBoundaryRings(m);
    EXPECT_EQ(&meshBoundaryRings(m), &first);
    EXPECT_EQ(first.rings.size(), 2u);
    nxMesh copy = m;  // copies share the cache
    EXPECT_EQ(&meshBoundaryRings(copy), &first);
}

TEST(BoundaryRings, FacesThatDoNotCloseAreAnError) {
    const struct {
        const char* name;
        std::vector<double> x, y;
        std::vector<std::vector<int32_t>> elems;
        int32_t node;
    } cases[] = {
        // Two boundary faces arrive at node 0, one leaves it.
        {"three triangles on the face (0, 1)",
         {0, 1, 0.5, 0.5, 0.5},
         {0, 0, 1, -1, 2},
         {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}},
         0},
    };
    for (const auto& c : cases) {
        nxMesh m;
        setInputs(m, c.x, c.y, std::vector<int32_t>(c.x.size(), 99), c.elems);
        m = built(std::move(m));
        try {
            meshBoundaryRings(m);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const KestException& e) {
            EXPECT_EQ(e.kind, errorKind::damagedFile) << c.name;
            EXPECT_EQ(e.message, "Could not determine boundary rings - something wrong with mesh at node " +
                                     std::to_string(c.node) + "." + errorSuffix())
                << c.name;
        }
        EXPECT_FALSE(m.caches.boundaryRings) << c.name;
    }

    // An element that repeats its first node has a face from node 0 to itself,
    // which a ring would pass twice; such an element (node 3 lies on node 1)
    // has no area, so the build itself refuses the mesh, naming it.
    nxMesh repeated;
    setInputs(repeated, {0, 0, 0.5, 0}, {0.25, 0.75, 0.75, 0.75}, std::vector<int32_t>(4, 99),
              {{0, 1, 2, 3, 0}, {1, 1, 1}});
    try {
        repeated = built(std::move(repeated));
        ADD_FAILURE() << "no exception";
    } catch (const KestException& e) {
        EXPECT_EQ(e.message, "buildMesh: element 0 (nodes 0, 1, 2, 3, 0) has zero area.");
    }

    nxMesh none;  // never built: no rings, no error
    EXPECT_TRUE(findBoundaryRings(none).rings.empty());
}
