/*
 * Checks the header that nxResultFile::writeHeader produces, byte for byte, against streams built
 * separately with Bytes, along with the rules around it: the order in which faults are reported,
 * default item lengths, the record limit and the replacing of blocks. The writing tests take an
 * object filled by hand from tempExample or mixedExample, alter it where needed and call
 * writeHeader. The byte comparisons read the file back only after closeWriter.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "result/data_writer.h"
#include "result/header_writer.h"
#include "result/result_file.h"
#include "result/tests/writer_fixtures.h"

using namespace nexolt;
using namespace nexolt::writertest;

namespace {

Bytes floats(std::initializer_list<float> v) {
    Bytes b;
    for (float x : v) b.f32(x);
    return b;
}
Bytes ints(std::initializer_list<int32_t> v) {
    Bytes b;
    for (int32_t x : v) b.i32(x);
    return b;
}

// The sixteen words of a version-8 header as this library writes them.
void headerWords(Bytes& b, int32_t layerType, int32_t reservedInt, float topDepth, int32_t modelType,
                 int32_t dataOffset, int64_t startTime, float timestep, int32_t nTimesteps, int32_t nItems,
                 int32_t nBlocks, int32_t blockTableOffset, int32_t nLayers) {
    // Pi is computed in double and narrowed, which gives the same float as the literal 3.14159274f
    // in tempExampleHeader.
    b.i32(8).i32(layerType).i32(reservedInt).i32(1).f32(float(4 * std::atan(1.0))).f32(topDepth);
    b.i32(modelType).i32(dataOffset).i64(startTime).f32(timestep).i32(nTimesteps).i32(nItems);
    b.i32(128).i32(nBlocks).i32(blockTableOffset).i32(nLayers);
    // Fifteen 4-byte fields and the 8-byte start time take 68 bytes, so 60 zero bytes bring the
    // item table to offset 128.
    b.zeros(128 - 68);
}

}  // namespace

TEST(HeaderWriter, TempExampleBytes) {
    TempDir dir;
    auto f = tempExample(dir.file("run.emb"));
    ASSERT_EQ(f->writeHeader(), 0);
    closeWriter(*f);

    const Bytes want = tempExampleHeader({1, 0, 99, 2});
    // The item table ends at 128 + 4 + 4 + 4 = 140 and the five blocks take 29 + 27 + 31 + 34 +
    // 108 = 229 bytes, which gives 369. These asserts check the expectation itself before the
    // writer is judged by it.
    ASSERT_EQ(want.size(), 369u);
    ASSERT_EQ(readIntAt(want.b, 60), 140);
    EXPECT_EQ(fileBytes(dir.file("run.emb")), want.b);
    EXPECT_EQ(f->dataOffset, 369);
    // The same bytes come from memory.
    auto g = tempExample("unused.emb");
    // g never goes through writeHeader here, so composeBinaryHeader has to work out the offsets
    // 140 and 369 itself.
    EXPECT_EQ(composeBinaryHeader(*g), want.b);
}

TEST(HeaderWriter, MixedMeshSeveralItemsAndExtraBlocks) {
    TempDir dir;
    auto f = mixedExample(dir.file("mixed.restart"), fileFmtEnum::RESTART);
    // A block of the host's own stays behind the writer's; a stale writer block is replaced.
    fileBlock notes;
    notes.name = "notes";
    notes.typeName = "char";
    notes.count = notes.nBytes = 3;
    notes.data = {'a', 'b', 'c'};
    // This block carries no data, so finding 5.5 and 2.25 under its name in the file shows that it
    // was replaced. Kept beside the new one, it would also raise the block count from 6 to 7.
    fileBlock stale;
    stale.name = "elemBathy";
    stale.typeName = "float";
    f->extraBlocks = {notes, stale};
    f->writeHeader();
    closeWriter(*f);

    const std::string proj = "LONG/LAT WGS84 extended text";
    Bytes mesh;
    // Both counts come first, then x, y and code for 5 nodes, the node count of each element, 4 +
    // 3 node indices, and a Voronoi x and y per element: 8 + 60 + 8 + 28 + 16 = 120 bytes.
    mesh.i32(5).i32(2);
    for (float x : {8.1f, 8.2f, 8.2f, 8.1f, 8.3f}) mesh.f32(x);
    for (float y : {54.0f, 54.0f, 54.1f, 54.1f, 54.05f}) mesh.f32(y);
    for (int32_t c : {0, 0, 3, 99, 1}) mesh.i32(c);
    for (int32_t c : {4, 3}) mesh.i32(c);
    for (int32_t n : {0, 1, 2, 3, 1, 4, 2}) mesh.i32(n);
    mesh.f32(8.15f).f32(8.233f).f32(54.05f).f32(54.05f);
    ASSERT_EQ(mesh.size(), size_t(8 + 12 * 5 + 4 * 2 + 4 * 7 + 8 * 2));

    // An item entry is a 4-byte value count, a 4-byte name length and the name without a
    // terminator: 128 + 12 + 19 + 9 = 168.
    const int32_t blockTable = 128 + (8 + 4) + (8 + 11) + (8 + 1);
    Bytes blocks;
    blocks.block("proj", "char", int32_t(proj.size()), Bytes().text(proj));
    blocks.block("enol", "int", 2, ints({3, 2}));
    blocks.block("dz", "float", 3, floats({3, 2, 1}));
    blocks.block("elemBathy", "float", 2, floats({5.5f, 2.25f}));
    blocks.block("mesh", "char", int32_t(mesh.size()), mesh);
    blocks.block("notes", "char", 3, Bytes().text("abc"));
    // The six blocks take 52 + 31 + 35 + 38 + 144 + 28 = 328 bytes, so the data starts at 168 +
    // 328 = 496.
    const int32_t dataOffset = blockTable + int32_t(blocks.size());

    Bytes want;
    headerWords(want, 0, 7, -0.5f, 10, dataOffset, 5000000000, 1800.5f, 0, 3, 6, blockTable, 3);
    want.i32(5).i32(4).text("salt").i32(5).i32(11).text("temperature").i32(2).i32(1).text("u");
    ASSERT_EQ(want.size(), size_t(blockTable));
    want.raw(blocks.b.data(), blocks.size());
    EXPECT_EQ(fileBytes(dir.file("mixed.restart")), want.b);

    // A second header (as for a continuation file) writes the same blocks in the same order,
    // built only while writing: the object's own block list is left as it was.
    f->writeHeader();
    closeWriter(*f);
    EXPECT_EQ(fileBytes(dir.file("mixed.restart")), want.b);
    std::vector<std::string> order;
    for (const auto& b : f->extraBlocks) order.push_back(b.name);
    EXPECT_EQ(order, (std::vector<std::string>{"notes", "elemBathy"}));
}

TEST(HeaderWriter, PutBlockReplacesByNameAndInsertsOrAppends) {
    nxResultFile f("", fileFmtEnum::EMB);
    auto named = [](const char* n) {
        fileBlock b;
        b.name = n;
        return b;
    };
    auto names = [&] {
        std::string s;
        for (const auto& b : f.extraBlocks) s += b.name;
        return s;
    };
    f.putBlock(named("a"), 5);  // past the end: appended
    f.putBlock(named("b"), 0);
    f.putBlock(named("c"), 1);
    EXPECT_EQ(names(), "bca");
    // Taking b out of "bca" leaves "ca", where 2 is already the end, hence "cab". Inserting before
    // removing would give "cba" instead.
    f.putBlock(named("b"), 2);  // removed first, then inserted before the block now at 2
    EXPECT_EQ(names(), "cab");
    f.putBlock(named("b"), 9);
    EXPECT_EQ(names(), "cab");
}

TEST(HeaderWriter, FailuresInTheirOrderLeaveNoFile) {
    TempDir dir;
    // The path mixes both separators, so the folder in the message must be cut at the last
    // backslash, not at the last slash.
    const std::string missing = dir.file("C:\\missing\\run");  // a backslash folder that does not exist
    struct Case {
        const char* what;
        std::function<void(nxResultFile&)> spoil;
        std::string message;
    };
    // Each case carries its own fault and every later one; the earliest is reported.
    auto noItems = [](nxResultFile& f) { f.itemNameVec.clear(); };
    auto lengthMismatch = [](nxResultFile& f) {
        f.itemNameVec = {"a", "b", "c"};
        f.itemLengthVec = {1, 2};
    };
    auto badModel = [](nxResultFile& f) { f.headerScalars.modelType = 5; };
    const Case cases[] = {
        {"backslash folder",
         [&](nxResultFile& f) {
             f.fileName = missing + ".text0d";
             noItems(f);
             f.fileFmt = fileFmtEnum::TEXT0D;
         },
         "No such folder: '" + dir.file("C:\\missing") + "'"},
        {"slash folder",
         [&](nxResultFile& f) {
             f.fileName = dir.file("nodir/run.emb");
             noItems(f);
         },
         "No such folder: '" + dir.file("nodir") + "'"},
        {"no items",
         [&](nxResultFile& f) {
             noItems(f);
             f.fileFmt = fileFmtEnum::TEXT0D;
         },
         "nxResultFile::writeHeader: itemNameVec is empty."},
        {"lengths",
         [&](nxResultFile& f) {
             lengthMismatch(f);
             f.fileFmt = fileFmtEnum::MESH;
         },
         "nxResultFile::writeHeader: itemNameVec.Size()!=itemLengthVec.size()."},
        {"format",
         [&](nxResultFile& f) {
             f.fileFmt = fileFmtEnum::NC;
             badModel(f);
         },
         "nxResultFile::writeHeader undefined format."},
        {"model type",
         [&](nxResultFile& f) {
             // emtHeaderText turns the model type into a word, so the code 5 raises this message
             // in the EMT format.
             f.fileFmt = fileFmtEnum::EMT;
             badModel(f);
         },
         "modelTypeEnum2str: unsupported modelTypeEnum."},
    };
    for (const Case& c : cases) {
        // A fresh object per case, because spoil changes it for good and faults would otherwise
        // pile up from case to case.
        auto f = tempExample(dir.file("run.emb"));
        c.spoil(*f);
        EXPECT_EQ(messageOf([&] { f->writeHeader(); }), c.message) << c.what;
        // Looks at f->fileName rather than run.emb, since the folder cases point the object at
        // another path.
        EXPECT_FALSE(fs::exists(f->fileName)) << c.what;
    }
}

TEST(HeaderWriter, DefaultLengthsAndRecordLimit) {
    TempDir dir;
    auto f = tempExample(dir.file("run.emb"));
    f->itemNameVec = {"a", "b", "c"};
    f->itemLengthVec.clear();
    f->meshToBuild().nCells = 120;
    f->writeHeader();
    EXPECT_EQ(f->itemLengthVec, (std::vector<int32_t>{120, 120, 120}));
    // A record holds 3 * 120 = 360 floats, or 1440 bytes. The limit is the number of whole records
    // that fit between dataOffset and 2 000 000 000 bytes.
    EXPECT_EQ(f->writer->maxTimestepsPerFile(), int32_t((2000000000.0 - f->dataOffset) / (4 * 360)));
    // A later header keeps the limit, whatever the items say now.
    f->itemLengthVec = {1, 1, 1};
    f->writeHeader();
    EXPECT_EQ(f->writer->maxTimestepsPerFile(), int32_t((2000000000.0 - f->dataOffset) / (4 * 360)));

    // The second argument counts floats, not bytes: (2 000 000 000 - 10 000) / 4 000 000 is just
    // under 500 and rounds down.
    EXPECT_EQ(recordLimitFor(10000, 1000000), 499);
    EXPECT_EQ(recordLimitFor(369, 0), 0);          // zero-length records: no limit
    EXPECT_EQ(recordLimitFor(369, 500000000), 0);  // a record larger than the room left
    EXPECT_EQ(recordLimitFor(0, 1), 500000000);    // 2 000 000 000 bytes, not 2^31
}

TEST(HeaderWriter, NegativeItemLengthIsRejected) {
    TempDir dir;
    auto f = tempExample(dir.file("run.emb"));
    f->itemLengthVec = {-3};
    EXPECT_EQ(messageOf([&] { f->writeHeader(); }),
              "nxResultFile::writeHeader: item 'temp' has the negative length -3.");
}

TEST(HeaderWriter, ModelTypeTexts) {
    EXPECT_EQ(modelTypeEnum2str(0), "water");
    EXPECT_EQ(modelTypeEnum2str(10), "sediment");
    EXPECT_EQ(modelTypeEnum2str(20), "abm");
    // The codes are not contiguous: 1 lies between two supported values and must still throw.
    EXPECT_EQ(messageOf([] { modelTypeEnum2str(1); }), "modelTypeEnum2str: unsupported modelTypeEnum.");
}

TEST(HeaderWriter, FailedHeaderWriteNamesTheFile) {
    // A device that refuses every write: the header must not vanish silently.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    auto f = tempExample("");
    f->fileName = "/dev/full";
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(messageOf([&] { f->writeHeader(); }).rfind("Could not flush file '/dev/full'", 0), 0u);
    auto t = tempExample("", fileFmtEnum::EMT);
    t->fileName = "/dev/full";
    EXPECT_EQ(messageOf([&] { t->writeHeader(); }).rfind("Could not write file '/dev/full'", 0), 0u);
}
