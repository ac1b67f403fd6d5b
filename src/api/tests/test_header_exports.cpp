// The header and mesh exports, called as the host calls them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/handle_registry.h"
#include "api/tests/abi_helpers.h"
#include "mesh/tests/mesh_fixtures.h"
#include "pyNexolt.h"
#include "result/result_file.h"
#include "support/tests/temp_dir.h"

using namespace nexolt;
namespace fs = std::filesystem;

namespace {

using nexolt::testutil::TempDir;

using nexolt::abitest::lastError;

using nexolt::abitest::handlePtr;

// Records from getHeaderInit go back through delHeaderInit, not through plain delete. unique_ptr
// skips its deleter for a null pointer, so a getHeaderInit that failed frees nothing.
struct recordCloser {
    void operator()(headerInit* r) const { delHeaderInit(r); }
};
using recordPtr = std::unique_ptr<headerInit, recordCloser>;

// Two triangles over the unit square; nodes 1 and 3 on open boundary 5, so
// that face (1, 3) of element 1 is its one open face.
const std::string openSquare = "4 2\n0 0 99\n1 0 5\n0 1 99\n1 1 5\n0 1 2\n1 3 2\n";

// Prefilled into arrays that an export should leave alone. It is a whole number that double holds
// exactly, so the checks can compare with == rather than a tolerance.
constexpr double sentinel = -12345.0;

}  // namespace

TEST(HeaderExports, MeshHandleReadBack) {
    TempDir dir;
    handlePtr h(nxResultFileWrapper(dir.write("square.mesh", openSquare).c_str()));
    ASSERT_NE(h.get(), nullptr) << lastError();
    EXPECT_EQ(nxLastError(), nullptr);

    // Declared after h, so it is destroyed first: the record is freed while the handle it came
    // from is still open.
    recordPtr rec(getHeaderInit(h.get()));
    ASSERT_NE(rec.get(), nullptr) << lastError();
    EXPECT_EQ(nxLastError(), nullptr);
    EXPECT_EQ(rec->nElems, 2);
    EXPECT_EQ(rec->nNodes, 4);
    // Two triangles have 6 sides and share the diagonal (1, 2), which leaves 5 distinct faces.
    // nNodeFaces counts both end nodes of each face, hence 10.
    EXPECT_EQ(rec->nFaces, 5);
    EXPECT_EQ(rec->nNodeFaces, 10);
    EXPECT_STREQ(rec->projection, "UTM32");
    EXPECT_EQ(rec->nLayers, 0);  // a mesh file has no layered mesh
    EXPECT_EQ(rec->nCells, 0);
    EXPECT_EQ(rec->startTime, 0);
    EXPECT_EQ(rec->timestep, -1.0);
    EXPECT_EQ(rec->nTimesteps, 0);
    EXPECT_EQ(rec->nItems, 0);
    // Counted per element, so the shared diagonal counts twice: 3 + 3 = 6, against 5 faces.
    EXPECT_EQ(rec->nElemFaces, 6);
    EXPECT_EQ(rec->padding, 0);
    EXPECT_EQ(rec->topDepth, 0.0);
    EXPECT_EQ(rec->nBnds, 1);
    EXPECT_EQ(rec->nBndFaces, 1);

    // Arrays sized from the record; the layer arrays get nothing (nLayers 0),
    // so sentinel-filled ones must come back untouched.
    std::vector<double> cx(2), cy(2), nx(4), ny(4), vx(2), vy(2), area(2);
    std::vector<int32_t> codes(4), count(2), e2n(6);
    std::vector<double> layerDepth(3, sentinel), dz(3, sentinel), bathy(2, sentinel);
    std::vector<int32_t> enol(2, -7), bottom(2, -7), first(2, -7);
    // The one null array is the item lengths; it is accepted because nItems is 0.
    popHeader(h.get(), cx.data(), cy.data(), nx.data(), ny.data(), codes.data(), vx.data(), vy.data(), count.data(),
              e2n.data(), layerDepth.data(), dz.data(), nullptr, bathy.data(), enol.data(), bottom.data(), first.data(),
              area.data());
    EXPECT_EQ(nxLastError(), nullptr) << lastError();
    // Element 0 has nodes (0,0), (1,0), (0,1), so its centre x is 1/3. Element 1 has (1,0), (1,1),
    // (0,1), so its centre y is 2/3.
    EXPECT_NEAR(cx[0], 1.0 / 3, 1e-15);
    EXPECT_NEAR(cy[1], 2.0 / 3, 1e-15);
    EXPECT_EQ(nx, (std::vector<double>{0, 1, 0, 1}));
    EXPECT_EQ(ny, (std::vector<double>{0, 0, 1, 1}));
    EXPECT_EQ(codes, (std::vector<int32_t>{99, 5, 99, 5}));  // as rewritten by the build
    EXPECT_NEAR(vx[0], 1.0 / 3, 1e-15);                      // right triangles: their centres
    EXPECT_NEAR(vy[1], 2.0 / 3, 1e-15);
    EXPECT_EQ(count, (std::vector<int32_t>{3, 3}));
    EXPECT_EQ(e2n, (std::vector<int32_t>{0, 1, 2, 1, 3, 2}));
    EXPECT_EQ(area, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(layerDepth, std::vector<double>(3, sentinel));
    EXPECT_EQ(dz, std::vector<double>(3, sentinel));
    EXPECT_EQ(bathy, std::vector<double>(2, sentinel));
    EXPECT_EQ(enol, std::vector<int32_t>(2, -7));
    EXPECT_EQ(bottom, std::vector<int32_t>(2, -7));
    EXPECT_EQ(first, std::vector<int32_t>(2, -7));

    // Faces: inner (2,1), the open face stored against element 1's node order
    // with its ghost number 2, then the closed faces in discovery order.
    std::vector<int32_t> faceCode(5), face2elem(10), face2node(10);
    verticalFaces(h.get(), faceCode.data(), face2elem.data(), face2node.data());
    EXPECT_EQ(nxLastError(), nullptr) << lastError();
    EXPECT_EQ(faceCode, (std::vector<int32_t>{0, 5, 99, 99, 99}));
    // Pairs per face. The open face 1 pairs element 1 with ghost 2, the first number after the
    // real elements 0 and 1; a closed face has -99 in the second place.
    EXPECT_EQ(face2elem, (std::vector<int32_t>{0, 1, 1, 2, 0, -99, 0, -99, 1, -99}));
    EXPECT_EQ(face2node, (std::vector<int32_t>{2, 1, 3, 1, 0, 1, 2, 0, 3, 2}));

    std::vector<int32_t> e2f(6), e2e(6);
    std::vector<double> faceDist(6);
    elemInfo(h.get(), e2f.data(), e2e.data(), faceDist.data());
    EXPECT_EQ(nxLastError(), nullptr) << lastError();
    // Both rows start at the shared diagonal, face 0, and go round the triangle: element 0
    // continues with faces 3 (2,0) and 2 (0,1), element 1 with faces 1 (1,3) and 4 (3,2).
    EXPECT_EQ(e2f, (std::vector<int32_t>{0, 3, 2, 0, 1, 4}));
    // Slot for slot with e2f. Across the open face stands the negated boundary code, -5, and not
    // the ghost number that face2elem gives; a closed face gives -99.
    EXPECT_EQ(e2e, (std::vector<int32_t>{1, -99, -99, 0, -5, -99}));
    // Distance from the centre (1/3, 1/3) to the line x + y = 1: (1 - 2/3) / sqrt(2), about
    // 0.2357. The other sides lie along the axes, 1/3 from the centre.
    const double diagonal = 1.0 / 3 / std::sqrt(2.0);
    const std::vector<double> wantDist = {diagonal, 1.0 / 3, 1.0 / 3, diagonal, 1.0 / 3, 1.0 / 3};
    for (size_t s = 0; s < 6; ++s) EXPECT_NEAR(faceDist[s], wantDist[s], 1e-12) << s;

    // The three star arrays need two entries per face, 2 * 5 = 10, because a face is listed at
    // both of its end nodes.
    std::vector<int32_t> faceCount(4), n2n(10, -7), n2f(10, -7), n2e(10, -7);
    nodeInfo(h.get(), faceCount.data(), n2n.data(), n2f.data(), n2e.data());
    EXPECT_EQ(nxLastError(), nullptr) << lastError();
    // The diagonal ends at nodes 1 and 2, which gives them a third face. The sum, 10, is the
    // number of star entries.
    EXPECT_EQ(faceCount, (std::vector<int32_t>{2, 3, 3, 2}));
    // Node 0: the face to the north before the face to the east.
    EXPECT_EQ((std::vector<int32_t>{n2f[0], n2f[1]}), (std::vector<int32_t>{3, 2}));
    EXPECT_EQ((std::vector<int32_t>{n2n[0], n2n[1]}), (std::vector<int32_t>{2, 1}));
    // Node 0 has two faces but lies in element 0 alone, so its second element slot holds -1.
    EXPECT_EQ((std::vector<int32_t>{n2e[0], n2e[1]}), (std::vector<int32_t>{0, -1}));
    // No prefill is left: the nodes' lists together fill all 10 slots without gaps.
    EXPECT_EQ(std::count(n2f.begin(), n2f.end(), -7), 0);

    std::vector<int32_t> bndCount(1), bndCode(1), bndElem(1);
    bndInfo(h.get(), bndCount.data(), bndCode.data(), bndElem.data());
    EXPECT_EQ(nxLastError(), nullptr) << lastError();
    EXPECT_EQ(bndCount, std::vector<int32_t>{1});
    EXPECT_EQ(bndCode, std::vector<int32_t>{5});
    EXPECT_EQ(bndElem, std::vector<int32_t>{1});

    // A name that is not found is an answer and not a failure: -1 comes back and the error stays
    // unset.
    EXPECT_EQ(findItem(h.get(), "anything"), -1);
    EXPECT_EQ(nxLastError(), nullptr);
    EXPECT_EQ(totalTimesteps(h.get()), 0);
    EXPECT_EQ(nxLastError(), nullptr) << lastError();
}

TEST(HeaderExports, MissingFileGivesTheEmptyRecord) {
    handlePtr h(nxResultFileWrapper("/nonexistent-dir/none.mesh"));
    // A file that does not exist still yields a handle, with an empty mesh behind it. An existing
    // file with too few lines yields NULL instead, as the next test shows.
    ASSERT_NE(h.get(), nullptr) << lastError();
    recordPtr rec(getHeaderInit(h.get()));
    ASSERT_NE(rec.get(), nullptr) << lastError();
    headerInit want{};
    want.timestep = -1.0;
    EXPECT_STREQ(rec->projection, "UTM32");
    // memcmp below compares the pointer itself, not the text, so the text is checked first and the
    // pointer then cleared to match the zeroed record.
    rec->projection = nullptr;
    // Covers the whole record, so a new field whose empty value is not zero must also be set in
    // want.
    EXPECT_EQ(std::memcmp(rec.get(), &want, sizeof want), 0) << "all counts 0, timestep -1";

    // The host passes nothing to fill; nothing is refused.
    popHeader(h.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(nxLastError(), nullptr) << lastError();
    verticalFaces(h.get(), nullptr, nullptr, nullptr);
    elemInfo(h.get(), nullptr, nullptr, nullptr);
    nodeInfo(h.get(), nullptr, nullptr, nullptr, nullptr);
    bndInfo(h.get(), nullptr, nullptr, nullptr);
    EXPECT_EQ(nxLastError(), nullptr) << lastError();
    EXPECT_EQ(findItem(h.get(), ""), -1);
}

TEST(HeaderExports, FailuresReachTheErrorChannel) {
    TempDir dir;
    // The first line announces 4 nodes and 2 elements, so six lines must follow it; only two do.
    const std::string truncated = dir.write("short.mesh", "4 2\n0 0\n1 0\n");
    EXPECT_EQ(nxResultFileWrapper(truncated.c_str()), nullptr);
    EXPECT_EQ(lastError(), "readMeshFromFile: the first line of mesh file " + truncated +
                               " announces 4 nodes and 2 elements, but the file has only 4 lines.");

    EXPECT_EQ(getHeaderInit(nullptr), nullptr);
    EXPECT_EQ(lastError(), "getHeaderInit: the handle is NULL.");

    // A count the host was told about but no array for it.
    handlePtr h(nxResultFileWrapper(dir.write("square.mesh", openSquare).c_str()));
    ASSERT_NE(h.get(), nullptr) << lastError();
    std::vector<int32_t> codes(5), f2e(10);
    // The mesh has 5 faces, so a null array is refused here, although the same call took nulls for
    // the empty mesh above.
    verticalFaces(h.get(), codes.data(), f2e.data(), nullptr);
    EXPECT_EQ(lastError(), "verticalFaces: the face node array is NULL.");
}

// A handle with a layered mesh and items (as a result file has), filled in
// place: the layer arrays and item lengths now go out too.
TEST(HeaderExports, LayeredHandleCopiesLayerArraysAndItems) {
    auto f = std::make_unique<nxResultFile>("/nonexistent-dir/x.emb");
    nxMesh3D& m3 = f->meshToBuild();
    m3.mesh = fixtures::twoTriangleSquare();
    m3.mesh.nodeCode = {99, 5, 99, 5};
    // The node codes must be set before this call, since the build sorts faces into open and
    // closed by them. buildLayers needs the finished mesh and the layer inputs set below.
    m3.mesh.buildMesh();
    m3.nLayers = 3;
    m3.dz = {1, 2, 3};
    m3.topDepth = 0.25;
    m3.elemBathy = {7, 3.3};
    m3.buildLayers();
    f->headerScalars.startTime = 1338508800;
    f->headerScalars.timestep = 600;
    f->headerScalars.nTimesteps = 4;
    f->itemNameVec = {"salt", "Temp", ""};
    // Only valid after buildLayers, which sets nCells and nFaces3D.
    f->itemLengthVec = {m3.nCells, m3.nCells, m3.nFaces3D};
    const int32_t nFaces3D = m3.nFaces3D;
    // Handed to the library's table, as the exports that make handles do.
    handlePtr owner(nexolt::api::registerHandle(std::move(f), nexolt::api::handleRole::reading));
    void* h = owner.get();

    recordPtr rec(getHeaderInit(h));
    ASSERT_NE(rec.get(), nullptr) << lastError();
    EXPECT_EQ(rec->nLayers, 3);
    EXPECT_EQ(rec->nCells, 5);
    EXPECT_EQ(rec->topDepth, 0.25);
    EXPECT_EQ(rec->startTime, 1338508800);
    EXPECT_EQ(rec->timestep, 600.0);
    EXPECT_EQ(rec->nTimesteps, 4);
    EXPECT_EQ(rec->nItems, 3);

    std::vector<double> cx(2), cy(2), nx(4), ny(4), vx(2), vy(2), area(2), layerDepth(3), dz(3), bathy(2);
    std::vector<int32_t> codes(4), count(2), e2n(6), lengths(3), enol(2), bottom(2), first(2);
    popHeader(h, cx.data(), cy.data(), nx.data(), ny.data(), codes.data(), vx.data(), vy.data(), count.data(),
              e2n.data(), layerDepth.data(), dz.data(), lengths.data(), bathy.data(), enol.data(), bottom.data(),
              first.data(), area.data());
    EXPECT_EQ(nxLastError(), nullptr) << lastError();
    // Depths of layer centres, bottom layer first. From topDepth 0.25 the top layer (3 thick)
    // reaches 3.25, centre 1.75; the next (2) reaches 5.25, centre 4.25; the last (1) reaches
    // 6.25, centre 5.75.
    EXPECT_EQ(layerDepth, (std::vector<double>{5.75, 4.25, 1.75}));
    EXPECT_EQ(dz, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(lengths, (std::vector<int32_t>{5, 5, nFaces3D}));
    // Depth 3.3 reaches only 0.05 into the layer that starts at 3.25. The result, 3.45, leaves
    // that cell 0.2 thick, a tenth of the layer's 2.
    EXPECT_NEAR(bathy[1], 3.45, 1e-12);  // deepened: its bottom cell was too thin
    EXPECT_EQ(enol, (std::vector<int32_t>{3, 2}));
    // Layers are numbered from the bottom up. Element 1 lacks layer 0, so it starts at layer 1
    // with two cells, numbered 3 and 4 after element 0's cells 0 to 2.
    EXPECT_EQ(bottom, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(first, (std::vector<int32_t>{0, 3}));

    EXPECT_EQ(findItem(h, "Temp"), 1);
    EXPECT_EQ(findItem(h, "temp"), -1);  // exact, case-sensitive
    EXPECT_EQ(findItem(h, ""), 2);       // the empty name is a name
    EXPECT_STREQ(itemName(h, 0), "salt");
    // Index 3 equals nItems. Unlike a failed findItem, an index out of range also sets an error.
    EXPECT_EQ(itemName(h, 3), nullptr);
    EXPECT_NE(lastError(), "");
}
