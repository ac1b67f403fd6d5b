// boundaryRings and boundaryRingsFree, called as a host calls them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "api/tests/abi_helpers.h"
#include "pyNexolt.h"
#include "support/tests/temp_dir.h"

namespace {

using nexolt::abitest::handlePtr;
using nexolt::abitest::lastError;
using nexolt::testutil::TempDir;

// The square [0,2]x[0,2] (UTM metres) less a triangular island whose corner
// 4 lies on the top edge, and apart from it a unit square whose corner 7
// touches a second unit square: nodes 0..6 the coast and island, 7..13 the
// blocks [10,11]x[0,1] and [11,12]x[1,2] meeting at node 9.
const std::string pinchedMesh =
    "14 8\n"
    "500000 6000000\n500002 6000000\n500002 6000002\n500000 6000002\n500001 6000002\n"
    "500000.7 6000001\n500001.3 6000001\n"
    "500010 6000000\n500011 6000000\n500011 6000001\n500010 6000001\n500012 6000001\n500012 6000002\n"
    "500011 6000002\n"
    "0 1 6\n0 6 5\n1 2 6\n2 4 6\n4 3 5\n3 0 5\n7 8 9 10\n9 11 12 13\n";

handlePtr openMesh(const TempDir& dir, const std::string& text) {
    const std::string name = dir.file("pinched.mesh");
    std::ofstream(name, std::ios::binary) << text;
    return handlePtr(nxResultFileWrapper(name.c_str()));
}

struct ringsCall {
    int32_t n = -7, *offsets = nullptr, *nodes = nullptr, *kinds = nullptr;
    int32_t result = 0;
    explicit ringsCall(void* h) { result = boundaryRings(h, &n, &offsets, &nodes, &kinds); }
    ~ringsCall() { boundaryRingsFree(nullptr, offsets, nodes, kinds); }
    std::vector<std::pair<int32_t, std::vector<int32_t>>> rings() const {
        std::vector<std::pair<int32_t, std::vector<int32_t>>> out;
        for (int32_t r = 0; r < n; ++r) out.push_back({kinds[r], {nodes + offsets[r], nodes + offsets[r + 1]}});
        return out;
    }
};

}  // namespace

TEST(BoundaryExports, HandsOutSimpleRingsWithTheirKinds) {
    TempDir dir;
    handlePtr h = openMesh(dir, pinchedMesh);
    ASSERT_TRUE(h) << lastError();
    const ringsCall first(h.get()), second(h.get());
    ASSERT_EQ(first.result, 4) << lastError();
    EXPECT_EQ(first.n, 4);
    EXPECT_EQ(first.offsets[0], 0);
    EXPECT_EQ(first.offsets[4], 5 + 4 + 4 + 3);
    // Exteriors by decreasing area (the two blocks are equal), then the island.
    const auto rings = first.rings();
    EXPECT_EQ(rings[0], (std::pair<int32_t, std::vector<int32_t>>{NX_RING_EXTERIOR, {2, 4, 3, 0, 1}}));
    EXPECT_EQ(rings[3], (std::pair<int32_t, std::vector<int32_t>>{NX_RING_INTERIOR, {4, 6, 5}}));
    std::vector<std::vector<int32_t>> blocks{rings[1].second, rings[2].second};
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(blocks, (std::vector<std::vector<int32_t>>{{9, 10, 7, 8}, {12, 13, 9, 11}}));
    EXPECT_EQ(rings[1].first, NX_RING_EXTERIOR);
    EXPECT_EQ(rings[2].first, NX_RING_EXTERIOR);
    // A second call hands out new arrays with the same content.
    EXPECT_NE(first.nodes, second.nodes);
    EXPECT_EQ(second.rings(), rings);

    // The circumference keeps to the part of the top node (2), round the outside of the island's corner.
    int32_t count = 0;
    int32_t* walk = circumferenceNodes(h.get(), &count);
    ASSERT_NE(walk, nullptr) << lastError();
    EXPECT_EQ(std::vector<int32_t>(walk, walk + count), (std::vector<int32_t>{2, 1, 0, 3, 4}));
    circumferenceNodesFree(h.get(), walk);
}

TEST(BoundaryExports, FailedCallsLeaveNothingToFree) {
    TempDir dir;
    handlePtr h = openMesh(dir, pinchedMesh);
    ASSERT_TRUE(h) << lastError();
    int32_t n = 5, *offsets = &n, *nodes = &n, *kinds = &n;
    const struct {
        int32_t result;
        const char* message;
    } calls[] = {
        {boundaryRings(nullptr, &n, &offsets, &nodes, &kinds), "boundaryRings: the handle is NULL."},
        {boundaryRings(h.get(), nullptr, &offsets, &nodes, &kinds), "boundaryRings: the ring count pointer is NULL."},
        {boundaryRings(h.get(), &n, nullptr, &nodes, &kinds), "boundaryRings: the ring offsets pointer is NULL."},
    };
    for (const auto& c : calls) EXPECT_EQ(c.result, -1) << c.message;
    EXPECT_EQ(boundaryRings(h.get(), &n, &offsets, &nodes, nullptr), -1);
    EXPECT_EQ(lastError(), "boundaryRings: the kinds pointer is NULL.");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(offsets, nullptr);
    EXPECT_EQ(nodes, nullptr);
    boundaryRingsFree(nullptr, offsets, nodes, nullptr);
    EXPECT_EQ(nxLastError(), nullptr);

    // A handle without a mesh has no rings, and says so without an error.
    handlePtr empty(nxResultFileWrapper(dir.file("missing.mesh").c_str()));
    ASSERT_TRUE(empty) << lastError();
    const ringsCall none(empty.get());
    EXPECT_EQ(none.result, 0) << lastError();
    EXPECT_EQ(none.n, 0);
    ASSERT_NE(none.offsets, nullptr);
    EXPECT_EQ(none.offsets[0], 0);
}
