#include <gtest/gtest.h>

#include <vector>

#include "spatial/circumference.h"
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
    buildCircumference(m);
    ASSERT_TRUE(m.circumferenceBuilt);
    EXPECT_EQ(m.nCircumferenceNodes, 4);
    EXPECT_EQ(m.circumferenceX, (std::vector<double>{1, 1, 0, 0}));
    EXPECT_EQ(m.circumferenceY, (std::vector<double>{1, 0, 0, 1}));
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
        buildCircumference(m);
        FAIL() << "no exception";
    } catch (const KestException& e) {
        EXPECT_EQ(e.message, "Could not determine first face in cirmumference faces - something wrong with mesh. " +
                                 errorSuffix());
    }
    EXPECT_FALSE(m.circumferenceBuilt);
}
