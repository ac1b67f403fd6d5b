#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "spatial/circumference.h"
#include "spatial/tests/boundary_fixtures.h"
#include "spatial/tests/spatial_fixtures.h"
#include "support/kest_exception.h"

using namespace nexolt;
using namespace nexolt::fixtures;

namespace {
std::vector<int32_t> walk(const nxMesh& m) { return circumferenceNodeList(m, circumferenceFaces(m)); }
}  // namespace

TEST(Circumference, SquareStartsAtTopNodeAndGoesDownTheSteeperFace) {
    nxMesh m = built(unitSquareQuad());
    EXPECT_EQ(walk(m), (std::vector<int32_t>{2, 1, 0, 3}));
    const circumferencePolygon& polygon = meshCircumference(m);
    ASSERT_TRUE(m.caches.circumference.built());
    EXPECT_EQ(polygon.x.size(), 4u);
    EXPECT_EQ(polygon.x, (std::vector<double>{1, 1, 0, 0}));
    EXPECT_EQ(polygon.y, (std::vector<double>{1, 0, 0, 1}));
}

TEST(Circumference, IslandIsNotPartOfIt) {
    // 3 x 3 unit squares without the middle one: node j*4+i at (i, j).
    const nxMesh m = squareGrid(3, 3, {4});
    EXPECT_EQ(walk(m), (std::vector<int32_t>{12, 8, 4, 0, 1, 2, 3, 7, 11, 15, 14, 13}));
}

TEST(Circumference, MixedMeshWalksTheWholeOuterBoundary) {
    const nxMesh m = built(generatedMesh(7, 5, 0.2, 3, true));
    const std::vector<int32_t> nodes = walk(m);
    EXPECT_EQ(nodes.size(), size_t(2 * (7 + 5)));
    EXPECT_EQ(nodes.size(), size_t(m.nFaces - m.nInnerFaces));
    EXPECT_EQ(nodes.front(), 5 * 8);  // first node of the top row
}

TEST(Circumference, MeshWithoutFacesHasNoFirstFace) {
    nxMesh m;
    try {
        meshCircumference(m);
        FAIL() << "no exception";
    } catch (const KestException& e) {
        EXPECT_EQ(e.message, "Could not determine first face in cirmumference faces - something wrong with mesh. " +
                                 errorSuffix());
    }
    EXPECT_FALSE(m.caches.circumference.built());
}

namespace {
struct walkCase {
    const char* name;
    nxMesh mesh;
    std::vector<int32_t> nodes;
};
}  // namespace

TEST(Circumference, PinchNodesArePassedThroughTheOutside) {
    // Walk down from the top node; at a node with more than two boundary faces
    // leave by the face across the same empty sector as the arrival face.
    const std::vector<walkCase> cases = {
        {"blocks touching at a corner", cornerBlocks(), {5, 4, 2, 1, 0, 3, 2, 6}},
        {"island touching the top edge", islandTouchingTheCoast(), {2, 1, 0, 3, 4}},
        {"three triangles on one corner", triangleFan(), {3, 0, 2, 1, 0, 6, 5, 0, 4}},
        {"unused nodes north of the mesh",
         withUnusedNodes(cornerBlocks(), {1.5, 0.5}, {9, 2}),
         {5, 4, 2, 1, 0, 3, 2, 6}},
    };
    for (const walkCase& c : cases) {
        for (const auto& [dx, dy] :
             std::vector<std::pair<double, double>>{{0, 0}, {500000, 6000000}, {700000, 200000}}) {
            const nxMesh m = built(shiftedToFloat(c.mesh, dx, dy));
            EXPECT_EQ(walk(m), c.nodes) << c.name << " at " << dx << ", " << dy;
        }
    }
}

TEST(Circumference, OnlyThePartHoldingTheTopNodeIsWalked) {
    // A unit square and, apart from it, a 1 x 2 block whose node 6 (3, 2) is the top node.
    nxMesh m;
    setInputs(m, {0, 1, 1, 0, 3, 4, 3, 4, 4, 3}, {0, 0, 1, 1, 0, 0, 2, 2, 1, 1}, std::vector<int32_t>(10, 99),
              {{0, 1, 2, 3}, {4, 5, 8, 9}, {9, 8, 7, 6}});
    m = built(std::move(m));
    EXPECT_EQ(walk(m), (std::vector<int32_t>{6, 9, 4, 5, 8, 7}));
    EXPECT_EQ(meshCircumference(m).x.size(), 6u);
}

TEST(Circumference, SimpleBoundariesWalkAsBeforeAtAnyOffset) {
    // The walk starts at the top boundary node, goes along its steeper face and
    // visits every outer boundary face once, from node to adjacent node.
    for (const auto& [dx, dy] : std::vector<std::pair<double, double>>{{0, 0}, {500000, 6000000}}) {
        const nxMesh m = built(shiftedToFloat(generatedMesh(9, 6, 0.25, 11, false), dx, dy));
        const std::vector<int32_t> nodes = walk(m);
        ASSERT_EQ(nodes.size(), size_t(2 * (9 + 6)));
        EXPECT_EQ(nodes[0], 6 * 10);  // (0, 6): first of the top row
        EXPECT_EQ(nodes[1], 5 * 10);  // down the vertical left edge
        EXPECT_EQ(nodes.back(), 6 * 10 + 1);
        for (size_t k = 0; k < nodes.size(); ++k) {
            const int32_t a = nodes[k], b = nodes[(k + 1) % nodes.size()];
            EXPECT_TRUE((std::abs(a - b) == 1 && a / 10 == b / 10) || std::abs(a - b) == 10) << a << " " << b;
        }
    }
}

TEST(Circumference, WalkFailuresNameTheirKind) {
    // Nodes that no element uses have no boundary to walk.
    nxMesh unused;
    setInputs(unused, {0, 1, 0}, {0, 0, 1}, {99, 99, 99}, {});
    unused = built(std::move(unused));
    try {
        meshCircumference(unused);
        FAIL() << "no exception";
    } catch (const KestException& e) {
        EXPECT_EQ(e.kind, errorKind::damagedFile);
        EXPECT_EQ(e.message, "Could not determine first face in cirmumference faces - something wrong with mesh. " +
                                 errorSuffix());
    }
    try {
        nxMesh never;
        circumferenceFaces(never);
        FAIL() << "no exception";
    } catch (const KestException& e) {
        EXPECT_EQ(e.kind, errorKind::handleMisuse);
    }
}
