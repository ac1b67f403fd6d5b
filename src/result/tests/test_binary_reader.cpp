/*
 * Checks how binary result headers and their mesh blocks are read, by building the bytes from a
 * known layout, changing one thing, and comparing the parsed fields or the error text. Tests that
 * depend on a file's date, length or opening write it to a temporary directory; the others hand
 * the bytes straight to parseBinaryHeader or to the mesh block functions. Expected figures come
 * from the shared grid of nine nodes, four elements, three layers and nine cells. A date must be
 * set after the file is written, because writing renews it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "result/binary_header.h"
#include "result/mesh_block.h"
#include "result/result_file.h"
#include "result/tests/binary_builder.h"
#include "support/dates.h"
#include "support/kest_exception.h"

using namespace nexolt;
using namespace nexolt::testing;

namespace {

const int64_t before2012 = date2sec("2011-03-01");
const int64_t cutoff = date2sec("2012-06-01");

// Parses header bytes in memory, as a file of the same name would be read.
std::unique_ptr<nxResultFile> parsed(const std::vector<uint8_t>& bytes, bool hasVersionWord = true) {
    auto f = std::make_unique<nxResultFile>("mem.emb", fileFmtEnum::EMB);
    // A parse from memory has no file date to go by, so the caller says whether the bytes start
    // with a version word; version 0 layouts need false.
    parseBinaryHeader(*f, bytes, hasVersionWord);
    return f;
}

// The tests take an empty result to mean that the parse did not throw.
std::string parseMessage(const std::vector<uint8_t>& bytes, bool hasVersionWord = true) {
    return messageOf([&] { parsed(bytes, hasVersionWord); });
}

}  // namespace

// Runs one grid through every header version from 0 to 8. The expectations that depend on the
// version mark where the layout changes: item lengths from 1, the reserved word from 5 and the
// 64-bit start time from 8.
TEST(BinaryHeader, EveryVersionReadsItsWordsItemsAndMesh) {
    tempDir dir;
    for (int32_t v = 0; v <= 8; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        testFile layout = gridFile(v, {{"salt", 9}, {"elev", 4}});
        layout.modelType = 20;
        layout.reservedInt = 77;
        layout.topDepth = 0;  // the grid stack's top
        layout.nTimesteps = 5;
        // 5000000000 does not fit in 32 bits, so it shows that version 8 is read with its wide
        // start time; the older versions store an int32 and get a value that fits.
        layout.startTime = v >= 8 ? int64_t(5000000000) : 1300000000;
        const std::string name = dir.write(std::to_string(v) + "v.emb", layout.bytes());
        // Version 0 has no version word to recognise it by, so the file gets an old date, which
        // makes the reader try that layout first.
        if (v == 0) setModTime(name, before2012);

        const nxResultFile f(name);
        EXPECT_EQ(f.fileFmt, fileFmtEnum::EMB);
        EXPECT_EQ(f.headerVersion, v);
        EXPECT_EQ(f.headerScalars.modelType, 20);
        // The builder writes this word only above version 4; for older files the field must hold
        // -1.
        EXPECT_EQ(f.headerScalars.reservedInt, v > 4 ? 77 : -1);
        EXPECT_EQ(f.headerScalars.startTime, layout.startTime);
        EXPECT_EQ(f.headerScalars.timestep, 1800.0);
        EXPECT_EQ(f.headerScalars.nTimesteps, 5);
        EXPECT_EQ(f.mesh3D().nLayers, 3);
        // The layout has no records, so its size is exactly where the header ends and the data
        // would begin.
        EXPECT_EQ(f.dataOffset, int32_t(layout.bytes().size()));
        EXPECT_EQ(f.itemNameVec, (std::vector<std::string>{"salt", "elev"}));
        // Files without item lengths give every item one value per cell.
        EXPECT_EQ(f.itemLengthVec, (v == 0 ? std::vector<int32_t>{9, 9} : std::vector<int32_t>{9, 4}));
        EXPECT_EQ(f.mesh3D().mesh.nNodes, 9);
        EXPECT_EQ(f.mesh3D().mesh.nElems, 4);
        EXPECT_TRUE(f.mesh3D().mesh.isBuilt);
        EXPECT_TRUE(f.mesh3D().layersBuilt);
        EXPECT_EQ(f.mesh3D().mesh.hasVoronoiPoints, true);  // given from version 7, computed before
        EXPECT_EQ(f.mesh3D().dz, (std::vector<double>{1, 2, 3}));
        EXPECT_EQ(f.mesh3D().nCells, gridCells);
        // Element 3 is 6 deep, the full 1 + 2 + 3 of the stack, so its bottom is layer 0. The
        // columns before it hold 3, 2 and 1 cells, so its first cell is 6.
        EXPECT_EQ(f.mesh3D().bottomLayer[3], 0);
        EXPECT_EQ(f.mesh3D().firstCell[3], 6);
        EXPECT_TRUE(f.extraBlocks.empty());
    }
}

TEST(BinaryHeader, DataOffsetPastTheEndOfTheHeaderIsDamage) {
    // The records follow the last table of the header; a data offset one byte
    // or one value further would read every value shifted.
    tempDir dir;
    for (int32_t v = 0; v <= 8; ++v) {
        for (int32_t shift : {1, 4, 100}) {
            SCOPED_TRACE("version " + std::to_string(v) + ", shift " + std::to_string(shift));
            testFile layout = setPart(gridFile(v, {{"salt", 9}}), 0, 3, 9);
            // The built file includes three records of nine 4-byte values; taking off those 108
            // bytes leaves the position where the header ends.
            const int32_t end = int32_t(layout.bytes().size()) - 3 * 9 * 4;
            // The builder fills the gap with zeros and puts the records after it, so the stated
            // offset does match the data and only the gap gives the damage away.
            layout.dataOffset = end + shift;
            const std::string name = dir.write("shifted.emb", layout.bytes());
            if (v == 0) setModTime(name, before2012);
            const KestException e = caught([&] { nxResultFile f(name); });
            EXPECT_EQ(e.kind, errorKind::damagedFile);
            EXPECT_NE(e.message.find("its data offset " + std::to_string(end + shift) +
                                     " is not where its header ends (byte " + std::to_string(end) + ")"),
                      std::string::npos)
                << e.message;
        }
    }
}

// Both words are float32 in the file and double in memory. 0.1f widens to about 0.100000001490116,
// so a comparison with the double 0.1 would fail.
TEST(BinaryHeader, TopDepthAndFloatWordsWiden) {
    testFile layout = gridFile(8);
    layout.topDepth = -0.1f;  // not exact in binary: must arrive as the float's own value
    layout.timestep = 0.1f;
    const auto f = parsed(layout.bytes());
    EXPECT_EQ(f->mesh3D().topDepth, double(-0.1f));
    EXPECT_EQ(f->headerScalars.timestep, double(0.1f));
}

TEST(BinaryHeader, ModificationTimeDecidesWhetherThereIsAVersionWord) {
    tempDir dir;
    // The date picks the layout first; when that layout does not fit the file
    // (a copy that got an old date, an old file copied without its date) the
    // other one is tried, so every case opens with its own version.
    struct Case {
        int32_t layoutVersion;
        int64_t mtime;
        bool opens;
    };
    // The fifth to eighth cases carry a date that points to the wrong layout and open only through
    // the second try. The pair at cutoff - 1 and cutoff covers both sides of the boundary.
    const Case cases[] = {
        {0, before2012, true}, {0, cutoff - 1, true},     {8, cutoff, true}, {8, cutoff + 86400, true},
        {8, before2012, true}, {0, cutoff + 86400, true}, {3, 0, true},      {5, before2012, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.layoutVersion) + " @ " + std::to_string(c.mtime));
        const std::string name = dir.write("t.emb", gridFile(c.layoutVersion, {{"a", 9}}).bytes());
        setModTime(name, c.mtime);
        if (c.opens) {
            const nxResultFile f(name);
            EXPECT_EQ(f.headerVersion, c.layoutVersion);
            // The item length equals the grid's cell count, so a version 0 file, which stores no
            // length, gives the same answer.
            EXPECT_EQ(f.itemLengthVec, std::vector<int32_t>{9});
        } else {
            EXPECT_FALSE(messageOf([&] { nxResultFile f(name); }).empty());
        }
    }
}

// Stored types under 10, negative ones included, become 0; 10 and above come through unchanged,
// and 10 itself tests the boundary.
TEST(BinaryHeader, ModelTypesBelowTenReadAsWater) {
    for (const auto& [stored, read] : {std::pair{5, 0}, {0, 0}, {-3, 0}, {10, 10}, {20, 20}, {15, 15}}) {
        testFile layout = gridFile(8);
        layout.modelType = stored;
        EXPECT_EQ(parsed(layout.bytes())->headerScalars.modelType, read) << stored;
    }
}

// The same block has two meanings: in version 3 it is an unknown block kept with its bytes, and
// from version 4 it sets the number of layers of each column.
TEST(BinaryHeader, EnolBlockIsTakenFromVersionFour) {
    // enol (3, 3, 3, 3) puts every bottom at layer 0, unlike the depths (bottoms 0, 1, 2, 0).
    for (int32_t v : {3, 4}) {
        testFile layout = gridFile(v);
        layout.blocks.insert(layout.blocks.begin(), intBlock("enol", {3, 3, 3, 3}));
        // After the insertion the order is new enol, proj, old enol, so index 2 is the one to
        // remove. Version 3 grids have no enol of their own.
        if (v == 4) layout.blocks.erase(layout.blocks.begin() + 2);  // the grid file's own enol
        const auto f = parsed(layout.bytes());
        if (v == 3) {
            ASSERT_EQ(f->extraBlocks.size(), 1u);
            EXPECT_EQ(f->extraBlocks[0].name, "enol");
            EXPECT_EQ(f->extraBlocks[0].typeName, "int");
            EXPECT_EQ(f->extraBlocks[0].count, 4);
            EXPECT_EQ(f->extraBlocks[0].data.size(), 16u);
            // The columns still follow the depths: 3 + 2 + 1 + 3 = 9 cells.
            EXPECT_EQ(f->mesh3D().nCells, gridCells);
        } else {
            EXPECT_TRUE(f->extraBlocks.empty());
            EXPECT_EQ(f->mesh3D().enol, (std::vector<int32_t>{3, 3, 3, 3}));
            // Four columns of three layers each, so the stored counts have won over the depths.
            EXPECT_EQ(f->mesh3D().nCells, 12);
        }
    }
}

// Block order matters here: the projection text is kept wherever it stands, but the mesh is marked
// as longitude/latitude only if the text came before it.
TEST(BinaryHeader, ProjectionBlockBeforeTheMeshDecidesItsKind) {
    const testMesh lonLat = gridMesh(10.0f, 55.0f, 0.01f);
    for (bool before : {true, false}) {
        testFile layout = gridFile(8);
        layout.blocks = {floatBlock("dz", gridDz), floatBlock("elemBathy", gridBathy),
                         charBlock("mesh", meshBlockBytes(lonLat, 8))};
        layout.blocks.insert(before ? layout.blocks.begin() : layout.blocks.end(), textBlock("proj", "LONLAT"));
        const auto f = parsed(layout.bytes());
        EXPECT_EQ(f->mesh3D().mesh.projection, "LONLAT");
        EXPECT_EQ(f->mesh3D().mesh.isLonLat, before);
    }
    testFile empty = gridFile(8);
    // An empty text gives a block of count 0, which has a name and a type but no data bytes.
    empty.blocks[0] = textBlock("proj", "");
    EXPECT_EQ(parsed(empty.bytes())->mesh3D().mesh.projection, "");
}

TEST(BinaryHeader, UnknownBlocksAreKeptAndEmptyBlocksCarryNoData) {
    testFile layout = gridFile(8);
    testBlock noData = floatBlock("later", {});
    // If the reader skipped these 12 bytes, it would start the next block in the wrong place, and
    // the mesh check at the end would fail.
    noData.nBytes = 12;  // no elements: no bytes follow, whatever nBytes says
    layout.blocks.insert(layout.blocks.begin(), noData);
    // A string made from this literal stops at the zero byte, so the next line sets the name again
    // with its length of 7 to get the zero and the x into the file.
    layout.blocks.push_back(textBlock("notes\0x", "abc"));
    layout.blocks.back().name = std::string("notes\0x", 7);  // names end at a zero byte
    const auto f = parsed(layout.bytes());
    ASSERT_EQ(f->extraBlocks.size(), 2u);
    EXPECT_EQ(f->extraBlocks[0].name, "later");
    EXPECT_EQ(f->extraBlocks[0].count, 0);
    EXPECT_EQ(f->extraBlocks[0].nBytes, 12);
    EXPECT_TRUE(f->extraBlocks[0].data.empty());
    EXPECT_EQ(f->extraBlocks[1].name, "notes");
    EXPECT_EQ(f->extraBlocks[1].typeName, "char");
    EXPECT_EQ(f->extraBlocks[1].data, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(f->mesh3D().mesh.nElems, 4);
}

// Blocks of the old layout have no names and are known by position alone, so a fourth one cannot
// be identified. It is dropped rather than kept in extraBlocks, and the first three must still be
// read correctly.
TEST(BinaryHeader, OldLayoutDiscardsBlocksAfterTheThird) {
    testFile layout = gridFile(1);
    layout.blocks.push_back(floatBlock("", {1, 2, 3, 4, 5}));
    const auto f = parsed(layout.bytes());
    EXPECT_TRUE(f->extraBlocks.empty());
    EXPECT_EQ(f->mesh3D().elemBathy.size(), 4u);
    EXPECT_EQ(f->mesh3D().nCells, gridCells);
}

TEST(BinaryHeader, FirstItemRecognisesRestartAndDecoupledFiles) {
    // The face count comes from the mesh, so a first parse with a throwaway item finds the length
    // that the flux cases need.
    const int32_t nFaces3D = parsed(gridFile(8, {{"x", 1}}).bytes())->mesh3D().nFaces3D;
    ASSERT_GT(nFaces3D, 0);
    struct Case {
        const char* item;
        int32_t length;
        int32_t fmt;
    };
    const Case cases[] = {{"hdrst_u", 9, fileFmtEnum::RESTART},
                          {"hddcp_uFlux", nFaces3D, fileFmtEnum::DECOUPLED},
                          {"uFlux", nFaces3D, fileFmtEnum::DECOUPLED},
                          {"uFlux", nFaces3D + 1, fileFmtEnum::EMB},
                          {"salt", nFaces3D, fileFmtEnum::EMB}};
    // The second item is named hdrst_u in every case, so the last two cases also show that only
    // the first item decides the kind. One value more than the face count is enough to make uFlux
    // an ordinary item.
    for (const Case& c : cases)
        EXPECT_EQ(parsed(gridFile(8, {{c.item, c.length}, {"hdrst_u", 9}}).bytes())->fileFmt, c.fmt)
            << c.item << " " << c.length;
}

TEST(MeshBlock, OldVersionsShiftNodeCodes) {
    testMesh m = gridMesh();
    m.code = {0, 1, 2, 99, 0, 5, -1, 0, 3};
    for (int32_t v : {0, 1, 2, 6, 7}) {
        nxMesh mesh;
        fillMeshFromBlock(mesh, meshBlockBytes(m, v), v, "x.emb");
        // Versions 0 and 1 store each code one too high: 5 reads as 4 and -1 as -2. A stored 0 is
        // the exception and becomes 99 instead of -1.
        const std::vector<int32_t> expected = v <= 1 ? std::vector<int32_t>{99, 0, 1, 98, 99, 4, -2, 99, 2} : m.code;
        EXPECT_EQ(mesh.nodeCode, expected) << v;
        EXPECT_EQ(mesh.elem2node.size(), 16u);
        // fillMeshFromBlock reports only points held in the block itself, which has them from
        // version 7.
        EXPECT_EQ(mesh.hasVoronoiPoints, v > 6) << v;
        if (v > 6) {
            // Element 2 has opposite corners at nodes 3 and 7, with y of 100 and 200, and the
            // builder stores their midpoint.
            EXPECT_EQ(mesh.elemVoronoiY[2], 150.0);
        }
    }
}

TEST(MeshBlock, OldCodeWithoutAShiftedValueIsDamage) {
    testMesh m = gridMesh();
    // Taking 1 from the smallest int32 would overflow, so versions that shift codes must refuse
    // it.
    m.code[4] = std::numeric_limits<int32_t>::min();
    nxMesh mesh;
    EXPECT_NE(messageOf([&] { fillMeshFromBlock(mesh, meshBlockBytes(m, 1), 1, "x.emb"); }).find("node 4 has the code"),
              std::string::npos);
    EXPECT_NO_THROW(fillMeshFromBlock(mesh, meshBlockBytes(m, 2), 2, "x.emb"));  // kept as stored from version 2
}

TEST(MeshBlock, RejectsCountsTheBytesCannotHoldAndForeignNodes) {
    const auto meshBytes = [](auto edit, int32_t v = 8) {
        testMesh m = gridMesh();
        edit(m);
        return meshBlockBytes(m, v);
    };
    // Overwrites just the two leading counts; the rest of the block still has the size for 9 nodes
    // and 4 elements.
    auto withCounts = [](int32_t nNodes, int32_t nElems) {
        std::vector<uint8_t> b = meshBlockBytes(gridMesh(), 8);
        std::memcpy(b.data(), &nNodes, 4);
        std::memcpy(b.data() + 4, &nElems, 4);
        return b;
    };
    // The two huge counts aim at size arithmetic: 4 bytes times 1 << 30 is 2^32, and times 1 << 29
    // is 2^31, neither of which fits in an int32. Node 9 is the first index past the grid's last
    // node, 8, and the three loose bytes are too few even for one count.
    const std::vector<std::vector<uint8_t>> bad = {
        withCounts(0, 4),
        withCounts(9, -1),
        withCounts(-1, 4),
        withCounts(1 << 30, 4),
        withCounts(9, 1 << 29),
        withCounts(9, 5),
        meshBytes([](testMesh& m) { m.elems[1][2] = 9; }),
        meshBytes([](testMesh& m) { m.elems[0][0] = -1; }),
        {1, 2, 3},
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        nxMesh mesh;
        EXPECT_FALSE(messageOf([&] { fillMeshFromBlock(mesh, bad[i], 8, "x.emb"); }).empty()) << i;
    }
    // Elements with a huge node count fail before anything that size is allocated.
    std::vector<uint8_t> b = meshBlockBytes(gridMesh(), 8);
    const int32_t huge = 1 << 30;
    // Eight bytes of counts and twelve bytes (x, y, code) for each of nine nodes put the first
    // element's node count at byte 116.
    std::memcpy(b.data() + 8 + 12 * 9, &huge, 4);
    nxMesh mesh;
    EXPECT_NE(messageOf([&] {
                  fillMeshFromBlock(mesh, b, 8, "x.emb");
              }).find("has 1073741824 nodes; an element has at most 50."),
              std::string::npos);
}

TEST(MeshBlock, MeshesWithoutElementsReadBackAsWritten) {
    // The writer writes these for a mesh without elements; the reader must take them.
    testMesh nodesOnly = gridMesh();
    nodesOnly.elems.clear();
    nodesOnly.vorX.clear();
    nodesOnly.vorY.clear();
    // The second mesh is empty altogether, so its block is just two zero counts, 8 bytes long.
    for (const testMesh& m : {nodesOnly, testMesh{}}) {
        nxMesh mesh;
        parseMeshBlock(mesh, meshBlockBytes(m, 8), 8, "x.emb");
        EXPECT_EQ(mesh.nNodes, int32_t(m.x.size()));
        EXPECT_EQ(mesh.nElems, 0);
        EXPECT_TRUE(mesh.isBuilt);
    }
}

TEST(BinaryHeader, TruncatedFilesFailCleanlyAtEveryCut) {
    // Every proper prefix of a header must fail with a message, whatever section it ends in.
    tempDir dir;
    for (int32_t v : {0, 8}) {
        // There are no records and the timestep count is 0, so the whole file is header and every
        // shorter length cuts into it.
        const std::vector<uint8_t> full = gridFile(v, {{"salt", 9}, {"u", 4}}).bytes();
        for (size_t cut = 0; cut < full.size(); ++cut) {
            const std::string name = dir.write("cut.emb", std::vector<uint8_t>(full.begin(), full.begin() + long(cut)));
            // Each round rewrites the same file and so renews its date; without this line the
            // version 0 cuts would be tried as a layout with a version word first.
            if (v == 0) setModTime(name, before2012);
            EXPECT_FALSE(messageOf([&] { nxResultFile f(name); }).empty()) << "version " << v << " cut " << cut;
        }
    }
}

// Each case breaks one statement of an otherwise valid version 8 header. The expected text ties
// the failure to the intended check, so a case cannot pass because some other check happened to
// throw.
TEST(BinaryHeader, HostileCountsFailBeforeAllocating) {
    struct Case {
        const char* what;
        std::function<void(testFile&)> edit;
        const char* message;
    };
    const auto blockNamed = [](testFile& f, const char* name) -> testBlock& {
        for (testBlock& b : f.blocks)
            if (b.name == name) return b;
        // A misspelt block name stops the test here instead of leaving the header unedited.
        throw std::logic_error(name);
    };
    const Case cases[] = {
        {"items", [](testFile& f) { f.nItemsWord = 1 << 30; }, "item table of 1073741824 items"},
        {"negative items", [](testFile& f) { f.nItemsWord = -1; }, "item count is negative"},
        {"item name length",
         [](testFile& f) {
             // The item's two words and name end at byte 68 + 8 + 20 = 96. A data offset of 100
             // then leaves 4 bytes for the first block, whose leading words alone take 16.
             f.items = {{std::string(20, 'x'), 9}};
             f.dataOffset = 100;
         },
         "ends unexpectedly"},
        {"negative item length",
         [](testFile& f) {
             f.items = {{"a", -9}};
         },
         "item 0 has length -9"},
        {"negative timesteps", [](testFile& f) { f.nTimesteps = -1; }, "timestep count is negative"},
        {"version 9", [](testFile& f) { f.version = 9; }, "header version 9"},
        {"no layers", [](testFile& f) { f.nLayers = 0; }, "it has 0 layers"},
        {"more layers than dz", [](testFile& f) { f.nLayers = 4; }, "3 layer thicknesses for 4 layers"},
        {"blocks", [](testFile& f) { f.nBlocksWord = 1000; }, "ends unexpectedly"},
        {"float nBytes", [&](testFile& f) { blockNamed(f, "dz").nBytes = 8; }, "not 4 x its count"},
        {"int nBytes", [&](testFile& f) { blockNamed(f, "enol").nBytes = 20; }, "not 4 x its count"},
        {"block bigger than file",
         [&](testFile& f) {
             // Both words change together so that they still agree for a char block; only the
             // comparison with the header's size can fail.
             testBlock& b = blockNamed(f, "mesh");
             b.nBytes = b.count = 1 << 30;
         },
         "block 'mesh' of 1073741824 bytes passes the end of the header"},
        {"mesh count 0", [&](testFile& f) { blockNamed(f, "mesh").count = 0; }, "mesh block has count 0"},
        {"two meshes", [](testFile& f) { f.blocks.push_back(f.blocks.back()); }, "more than one mesh block"},
        {"no mesh", [](testFile& f) { f.blocks.pop_back(); }, "no mesh block"},
        {"enol too deep",
         [&](testFile& f) {
             // The second element claims 4 layers in a mesh of 3.
             blockNamed(f, "enol") = intBlock("enol", {3, 4, 1, 3});
         },
         "4 layers"},
        {"short bathymetry",
         [&](testFile& f) {
             // The replacement block is well formed, 8 bytes for 2 values, so the error shows only
             // when its count is compared with the mesh's elements.
             blockNamed(f, "elemBathy") = floatBlock("elemBathy", {7, 4});
         },
         "2 element depths for 4 elements"},
        {"data inside the header words", [](testFile& f) { f.dataOffset = 20; }, "lies inside the header words"},
        {"data inside the blocks", [](testFile& f) { f.dataOffset = 200; }, "before its data at byte 200"},
    };
    for (const Case& c : cases) {
        // A fresh layout for each case keeps one edit from reaching the next.
        testFile layout = gridFile(8, {{"salt", 9}});
        c.edit(layout);
        const std::string message = parseMessage(layout.bytes());
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    }
}

TEST(BinaryHeader, OldLayoutNeedsThreeBlocks) {
    testFile layout = gridFile(0, {{"salt", 0}});
    // Leaves the element depths and the mesh, without the layer thicknesses that the old layout
    // expects in third place.
    layout.blocks.pop_back();
    EXPECT_NE(parseMessage(layout.bytes(), false).find("fewer than three"), std::string::npos);
    testFile negative = gridFile(0, {{"salt", 0}});
    // Blocks of the old layout state their sizes in a table ahead of the data, so a negative size
    // must be caught there.
    negative.blocks[2].nBytes = -4;
    EXPECT_NE(parseMessage(negative.bytes(), false).find("nBytes -4"), std::string::npos);
}

TEST(BinaryHeader, SigmaLayersDoNotOpen) {
    testFile layout = gridFile(8);
    layout.layerType = 1;
    EXPECT_EQ(parseMessage(layout.bytes()), "Sigma layers no longer supported.");
}

TEST(BinaryHeader, TimestepCountReadsOnlyTheHeaderWords) {
    tempDir dir;
    testFile layout = gridFile(8);
    layout.nTimesteps = 7;
    std::vector<uint8_t> bytes = layout.bytes();
    // Version 8 has 68 bytes of header words, so 80 bytes hold them all, but the blocks are cut
    // off and a full open would fail.
    bytes.resize(80);  // everything after the words is gone
    const std::string name = dir.write("t.emb", bytes);
    EXPECT_EQ(binaryTimestepCount(name, cutoff), 7);
    testFile old = gridFile(0);
    old.nTimesteps = 4;
    const std::string oldName = dir.write("o.emb", old.bytes());
    // The old date is needed here too, since this layout has no version word to show what it is.
    setModTime(oldName, before2012);
    EXPECT_EQ(binaryTimestepCount(oldName, cutoff), 4);
    // Three bytes are less than a single header word, so there is no count to return and the call
    // must throw.
    EXPECT_FALSE(messageOf([&] {
                     binaryTimestepCount(dir.write("s.emb", std::vector<uint8_t>{1, 2, 3}), cutoff);
                 }).empty());
}
