// Meshes the build refuses before deriving anything: elements without area and
// elements given twice, each named with its nodes. Coordinates at UTM scale,
// rounded to float32 as files store them, so rounding alone must not count as
// a zero area.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/tests/mesh_fixtures.h"
#include "support/kest_exception.h"
#include "support/tests/kest_message.h"

using namespace nexolt;

namespace {

// A 3 x 3 grid of 100 m cells near (500000, 6000000), two triangles per cell:
// nodes numbered row by row (4 per row), cell (i, j) gives (a, b, d) and (a, d, c)
// with a = 4j + i, b = a + 1, c = a + 4, d = a + 5.
struct utmGrid {
    std::vector<double> x, y;
    std::vector<int32_t> codes;
    std::vector<std::vector<int32_t>> elems;
    utmGrid() {
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
                x.push_back(double(float(500000.3 + 100.0 * i)));
                y.push_back(double(float(6000000.7 + 100.0 * j)));
                codes.push_back(99);
            }
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) {
                const int32_t a = 4 * j + i;
                elems.push_back({a, a + 1, a + 5});
                elems.push_back({a, a + 5, a + 4});
            }
    }
    int32_t addNode(double nx, double ny) {
        x.push_back(nx);
        y.push_back(ny);
        codes.push_back(99);
        return int32_t(x.size()) - 1;
    }
    std::string build() {
        nxMesh m;
        fixtures::setInputs(m, x, y, codes, elems);
        try {
            m.buildMesh();
        } catch (const KestException& e) {
            EXPECT_EQ(e.kind, errorKind::outOfRange) << e.message;
            EXPECT_FALSE(m.isBuilt);
            return e.message;
        }
        return "";
    }
};

}  // namespace

TEST(MeshChecks, DuplicatedAndZeroAreaElementsAreNamed) {
    struct Case {
        const char* what;
        void (*spoil)(utmGrid&);
        std::string message;
    };
    // Element 8 is (5, 6, 10), interior; element 0 is (0, 1, 5), on the boundary.
    const Case cases[] = {
        {"interior element again",
         [](utmGrid& g) {
             g.elems.push_back({5, 6, 10});
         },
         "buildMesh: elements 8 and 18 have the same nodes (5, 6, 10)."},
        {"rotated",
         [](utmGrid& g) {
             g.elems.push_back({10, 5, 6});
         },
         "buildMesh: elements 8 and 18 have the same nodes (5, 6, 10)."},
        {"reversed",
         [](utmGrid& g) {
             g.elems.push_back({10, 6, 5});
         },
         "buildMesh: elements 8 and 18 have the same nodes (5, 6, 10)."},
        {"boundary element again, put first",
         [](utmGrid& g) {
             g.elems.insert(g.elems.begin(), {1, 5, 0});
         },
         "buildMesh: elements 0 and 1 have the same nodes (1, 5, 0)."},
        {"a quad twice beside the grid",
         [](utmGrid& g) {
             const int32_t p = g.addNode(501000, 6000000), q = g.addNode(501100, 6000000),
                           r = g.addNode(501100, 6000100), s = g.addNode(501000, 6000100);
             g.elems.push_back({p, q, r, s});
             g.elems.push_back({r, s, p, q});
         },
         "buildMesh: elements 18 and 19 have the same nodes (16, 17, 18, 19)."},
        {"three grid nodes on one line",
         [](utmGrid& g) {
             g.elems.push_back({0, 1, 2});
         },
         "buildMesh: element 18 (nodes 0, 1, 2) has zero area."},
        {"a node on top of another",
         [](utmGrid& g) {
             const int32_t twin = g.addNode(g.x[3], g.y[3]);
             g.elems.push_back({3, twin, 7});
         },
         "buildMesh: element 18 (nodes 3, 16, 7) has zero area."},
        {"a quad folded onto a line",
         [](utmGrid& g) {
             const int32_t p = g.addNode(501000, 6000000), q = g.addNode(501050, 6000000),
                           r = g.addNode(501100, 6000000);
             g.elems.push_back({p, q, r, q});
         },
         "buildMesh: element 18 (nodes 16, 17, 18, 17) has zero area."},
    };
    for (const Case& c : cases) {
        utmGrid g;
        c.spoil(g);
        EXPECT_EQ(g.build(), c.message) << c.what;
    }
}

TEST(MeshChecks, SliversAndSharedNodesStillBuild) {
    // A 100 m triangle 0.5 m high at UTM scale has 25 m² of area, far above rounding.
    utmGrid sliver;
    const int32_t p = sliver.addNode(501000, 6000000), q = sliver.addNode(501100, 6000000),
                  r = sliver.addNode(501050, 6000000.5);
    sliver.elems.push_back({p, q, r});
    EXPECT_EQ(sliver.build(), "");
    // Elements sharing three of four nodes are different elements.
    utmGrid overlap;
    overlap.elems = {{0, 1, 5, 4}, {0, 1, 5}};
    EXPECT_EQ(overlap.build(), "");
    EXPECT_EQ(utmGrid().build(), "");
}

// Large enough that the checks run in parts on several threads: of two faults
// the one in the lower element (or node group) is named, as in one pass.
TEST(MeshChecks, FirstFaultOfALargeMeshIsNamed) {
    const nxMesh big = fixtures::generatedMesh(300, 220, 0.2, 5, false, true);
    ASSERT_GT(big.nElems, 100000);
    const auto nodesOf = [&](int32_t e) {
        return std::vector<int32_t>(big.elem2node.begin() + 3 * e, big.elem2node.begin() + 3 * e + 3);
    };
    const auto listed = [](const std::vector<int32_t>& n) {
        return std::to_string(n[0]) + ", " + std::to_string(n[1]) + ", " + std::to_string(n[2]);
    };
    {
        nxMesh m = big;
        for (int32_t e : {120000, 40000}) m.elem2node[3 * e + 1] = m.elem2node[3 * e];
        std::vector<int32_t> n = nodesOf(40000);
        n[1] = n[0];
        EXPECT_EQ(testutil::messageOf([&] { m.buildMesh(); }),
                  "buildMesh: element 40000 (nodes " + listed(n) + ") has zero area.");
    }
    {
        nxMesh m = big;
        for (int32_t e : {125000, 7000}) {
            const std::vector<int32_t> n = nodesOf(e);
            m.elem2node.insert(m.elem2node.end(), {n[1], n[2], n[0]});
            m.elemNodeCount.push_back(3);
            ++m.nElems;
        }
        EXPECT_EQ(testutil::messageOf([&] { m.buildMesh(); }),
                  "buildMesh: elements 7000 and " + std::to_string(big.nElems + 1) + " have the same nodes (" +
                      listed(nodesOf(7000)) + ").");
    }
}
