/*
 * Checks that item values are read from the right file, record and position, either a whole item
 * at a time or for a list of elements. The test files are filled with values computed from the
 * global timestep and the place in the record, so a read from a wrong place gives a wrong number.
 * Other tests cover sets, files cut off in the middle of a record, and the order in which format,
 * item and element are checked. Reads give doubles, while the files store float32.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "result/item_reads.h"
#include "result/result_file.h"
#include "result/tests/binary_builder.h"
#include "support/kest_exception.h"

using namespace nexolt;
using namespace nexolt::testing;

namespace {

// The grid file with a 3-D item "c3" (one value per cell) and a 2-D item "e2".
testFile gridSet(int32_t nTimesteps, int32_t firstTimestep, int32_t recordsHeld = -1) {
    // Each record has 13 values: "c3" takes places 0 to 8 and "e2" places 9 to 12, so element e of
    // "e2" is value 9 + e.
    testFile f = gridFile(8, {{"c3", gridCells}, {"e2", 4}});
    f.nTimesteps = nTimesteps;
    // Moves the start time on by the timesteps of the files before it, so a continuation starts
    // where the previous file ends. The product is formed in 64 bits so that it cannot overflow an
    // int32.
    f.startTime += int64_t(firstTimestep) * int64_t(f.timestep);
    // A negative recordsHeld writes as many records as the header states; a smaller number gives a
    // file whose header promises more than it holds.
    f.records = countingRecords(firstTimestep, recordsHeld < 0 ? nTimesteps : recordsHeld, gridCells + 4);
    return f;
}

// The record as stored: the doubles the read gives narrowed back (exactly) to float32.
std::vector<float> readAll(nxResultFile& f, int32_t item, int32_t t) {
    // The buffer size is looked up in the item table, so item must exist. Tests of bad item
    // numbers therefore call readItemData directly with a fixed array.
    std::vector<double> v(size_t(f.itemLengthVec[size_t(item)]));
    readItemData(f, item, t, v.data(), "readItemData");
    return std::vector<float>(v.begin(), v.end());
}

// readItemDataElems into an array room enough for a full column per element.
std::vector<double> readElems(const nxResultFile& f, int32_t item, int32_t t, const int32_t* elements, int32_t n) {
    // The lower bound of 1 on the layers keeps one slot per listed element when the object has no
    // mesh, and the bound of 0 on n keeps a negative count from becoming a huge size.
    std::vector<double> v(size_t(std::max(n, 0)) * size_t(std::max(f.mesh3D().nLayers, 1)));
    // The reader returns how many values it wrote, and the array is cut to that, so the callers'
    // comparisons also check the count.
    v.resize(readItemDataElems(f, item, t, elements, n, v.data(), "readItemDataElems"));
    return v;
}

// The n values from place first on in the record of timestep t.
std::vector<float> counting(int32_t t, int32_t first, int32_t n) {
    std::vector<float> v;
    for (int32_t k = first; k < first + n; ++k) v.push_back(countingValue(t, k));
    return v;
}

}  // namespace

TEST(ItemReads, ValuesComeFromTheDocumentedPosition) {
    // Items of lengths 4, 10 and 6 (records of 20 values) with the data at byte D,
    // where the header ends: item 2 at timestep 3 is the 6 values from byte
    // D + 4 x (3 x 20 + 14) = D + 296.
    testFile layout = gridFile(8, {{"a", 4}, {"b", 10}, {"c", 6}});
    layout.nTimesteps = 4;
    // Measured while there are no records yet, so the size of the bytes is the size of the header
    // and gives the position of the first value.
    const int32_t d = int32_t(layout.bytes().size());
    // 80 values are 4 timesteps of 20. As each one is its own byte position, a failed comparison
    // shows directly from where the value was read.
    for (int32_t i = 0; i < 80; ++i) layout.records.push_back(float(d + 4 * i));  // each value its byte position
    tempDir dir;
    nxResultFile f(dir.write("pos.emb", layout.bytes()));
    // Stops the test here if the header size differs, because the expected values below are all
    // built on d.
    ASSERT_EQ(f.dataOffset, d);
    // The lengths of the items before item 2, 4 + 10, which is where item 2 begins within a
    // record.
    EXPECT_EQ(f.sumItemLengths(2), 14);
    EXPECT_EQ(f.recordLength(), 20);
    std::vector<float> item2(6), item0(4);
    for (int32_t k = 0; k < 6; ++k) item2[size_t(k)] = float(d + 296 + 4 * k);
    for (int32_t k = 0; k < 4; ++k) item0[size_t(k)] = float(d + 4 * k);
    EXPECT_EQ(readAll(f, 2, 3), item2);
    EXPECT_EQ(readAll(f, 0, 0), item0);
}

TEST(ItemReads, GlobalTimestepsReadTheirFileOfTheSet) {
    tempDir dir;
    const std::string base = dir.write("run.emb", gridSet(10, 0).bytes());
    dir.write("run^1.emb", gridSet(10, 10).bytes());
    dir.write("run^2.emb", gridSet(10, 20, 4).bytes());
    nxResultFile f(base);
    // Covers the first and last timestep of the first two files and the last one held by the
    // third, where an error of one in the file or local number would show.
    for (int32_t t : {0, 9, 10, 12, 19, 23}) {
        EXPECT_EQ(readAll(f, 1, t), counting(t, gridCells, 4)) << t;
        EXPECT_EQ(readAll(f, 0, t), counting(t, 0, gridCells)) << t;
    }
    // The last file holds 4 of the 10 records its header promises: the set counts 24.
    EXPECT_EQ(f.totalTimesteps(), 24);
    EXPECT_NE(f.warnings().find("run^2.emb' states 10 timesteps but holds 4 complete records"), std::string::npos)
        << f.warnings();
    EXPECT_EQ(messageOf([&] { readAll(f, 0, 24); }),
              "Not that many timesteps in file (" + base + "). fileNo=2, timestep=4");
    // For 30 the walk also passes the third file, counted at its stated 10, and stops at file 3.
    EXPECT_EQ(messageOf([&] { readAll(f, 0, 30); }),
              "Not that many timesteps in file (" + base + "). fileNo=3, timestep=0");
    EXPECT_EQ(messageOf([&] { readAll(f, 0, -1); }),
              "Negative timestep requested from  (" + base + "). " + errorSuffix());
}

TEST(ItemReads, FileCutShortKeepsItsCompleteRecords) {
    testFile layout = gridSet(5, 0, 3);
    std::vector<uint8_t> bytes = layout.bytes();
    // 5 of the 13 values of a fourth record, less than the 9 of item 0, so neither item is
    // complete in it.
    const std::vector<float> extra = counting(3, 0, 5);  // part of record 3: item 0 only in part
    bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(extra.data()),
                 reinterpret_cast<const uint8_t*>(extra.data() + extra.size()));
    tempDir dir;
    nxResultFile f(dir.write("cut.emb", bytes));
    // The header's count is left as the file states it. The number of timesteps that can be read
    // comes from totalTimesteps, so loops must use that one.
    EXPECT_EQ(f.headerScalars.nTimesteps, 5);
    EXPECT_EQ(f.totalTimesteps(), 3);
    EXPECT_NE(f.warnings().find("states 5 timesteps but holds 3 complete records"), std::string::npos);
    for (int32_t t = 0; t < 3; ++t) EXPECT_EQ(readAll(f, 1, t), counting(t, gridCells, 4));
    // Timestep 3 is there in part and timestep 4 not at all; both are refused alike and no partial
    // values are handed out.
    for (int32_t t : {3, 4})
        EXPECT_NE(messageOf([&] { readAll(f, 0, t); }).find("Not that many timesteps"), std::string::npos);
}

TEST(ItemReads, RestartAndDecoupledReadLikeEMB) {
    tempDir dir;
    for (const char* first : {"hdrst_u", "salt"}) {
        testFile layout = gridFile(8, {{first, gridCells}, {"e2", 4}});
        layout.nTimesteps = 2;
        layout.records = countingRecords(0, 2, gridCells + 4);
        nxResultFile f(dir.write("r.emb", layout.bytes()));
        // The name of the first item decides here: with "hdrst_u" a file named .emb is taken as
        // RESTART, with "salt" it stays EMB. The bytes are read in the same way for both.
        EXPECT_EQ(f.fileFmt, first == std::string("hdrst_u") ? fileFmtEnum::RESTART : fileFmtEnum::EMB);
        EXPECT_EQ(readAll(f, 1, 1), counting(1, gridCells, 4)) << first;
    }
    const std::string dec = dir.write("d.decoupled", gridSet(2, 0).bytes());
    nxResultFile f(dec);
    EXPECT_EQ(f.fileFmt, fileFmtEnum::DECOUPLED);
    EXPECT_EQ(readAll(f, 0, 1), counting(1, 0, gridCells));
}

// The objects are made on a name that does not exist, with the format passed in, so they have no
// items. Item 99 and item 0 must still give the format's message, which shows that the format is
// looked at first.
TEST(ItemReads, FormatIsCheckedBeforeTheItem) {
    struct Case {
        int32_t fmt;
        const char* message;
    };
    const Case cases[] = {
        {fileFmtEnum::EMT, "nxResultFile::readItemData Not implemented for EMT files."},
        {fileFmtEnum::TEXT0D, "nxResultFile::readItemData Data cannot be read by timestep for TEXT0D files."},
        {fileFmtEnum::TEXT1D, "nxResultFile::readItemData undefined format."},
        {fileFmtEnum::EMF, "nxResultFile::readItemData undefined format."},
        {fileFmtEnum::MESH, "nxResultFile::readItemData undefined format."},
        {fileFmtEnum::UNDETERMINED, "nxResultFile::readItemData undefined format."},
    };
    for (const Case& c : cases) {
        nxResultFile f("/nonexistent/x", c.fmt);
        double v[4];
        for (int32_t item : {0, 99})
            EXPECT_EQ(messageOf([&] { readItemData(f, item, 0, v, "readItemData"); }), c.message) << c.fmt;
        // The element read reports a bad format under the name readItemData as well. The null list
        // is harmless, as the check comes before any element is used.
        EXPECT_EQ(messageOf([&] { readElems(f, 5, 0, nullptr, 0); }), c.message);
    }
}

TEST(ItemReads, ItemNumbersOutsideTheTableFail) {
    tempDir dir;
    nxResultFile f(dir.write("r.emb", gridSet(2, 0).bytes()));
    double v[16];
    // The item numbers run from 0 to 1, so 2 is the first one past the end and -1 the last one
    // before the start.
    for (int32_t item : {-1, 2, 1000})
        EXPECT_EQ(messageOf([&] { readItemData(f, item, 0, v, "readItemData"); }),
                  "nxResultFile::readItemData item " + std::to_string(item) + " does not exist; the file has 2 items.");
}

TEST(ItemReads, ElementColumnsAndElementValues) {
    // Columns: element 1 holds cells 3-4 (layers 1, 2), element 0 cells 0-2, element 2 cell 5.
    tempDir dir;
    nxResultFile f(dir.write("r.emb", gridSet(3, 0).bytes()));
    // Negative numbers in the list are skipped and leave no gap. The others keep the order of the
    // list and not that of the mesh, so element 1 comes before element 0.
    const std::vector<int32_t> list{1, -1, 0, 2, -5};
    // Room is made for 5 x 3 = 15 values, but only the 2 + 3 + 1 = 6 cells of elements 1, 0 and 2
    // are returned.
    const auto cells = readElems(f, 0, 2, list.data(), int32_t(list.size()));
    std::vector<double> expected;
    for (int32_t k : {3, 4, 0, 1, 2, 5}) expected.push_back(countingValue(2, k));
    EXPECT_EQ(cells, expected);
    // A 2-D item gives one value per listed element.
    EXPECT_EQ(readElems(f, 1, 2, list.data(), int32_t(list.size())),
              (std::vector<double>{countingValue(2, 10), countingValue(2, 9), countingValue(2, 11)}));
    // A list with nothing but negative numbers is not an error; it gives no values, just as an
    // empty list does.
    const std::vector<int32_t> negatives{-1, -2};
    EXPECT_TRUE(readElems(f, 0, 1, negatives.data(), 2).empty());
    EXPECT_TRUE(readElems(f, 0, 1, nullptr, 0).empty());

    // Only numbers at or above the element count are refused: 4 is the first such number in a mesh
    // of 4 elements. One bad entry fails the whole read, even after a good one.
    const std::vector<int32_t> outside{0, 4};
    EXPECT_EQ(messageOf([&] { readElems(f, 0, 1, outside.data(), 2); }),
              "nxResultFile::readItemDataElems element 4 does not exist; the mesh has 4 elements.");
}

// The number of values per timestep tells what an item belongs to: 4 is one per element, 9 one per
// cell. With 7 there is no way to find the values of an element, so the read fails and names both
// lengths it could have used.
TEST(ItemReads, ElementReadOfAnItemThatIsNeitherPerElementNorPerCell) {
    testFile layout = gridFile(8, {{"flux", 7}});
    layout.nTimesteps = 1;
    layout.records = countingRecords(0, 1, 7);
    tempDir dir;
    nxResultFile f(dir.write("r.emb", layout.bytes()));
    const int32_t e = 0;
    EXPECT_EQ(messageOf([&] { readElems(f, 0, 0, &e, 1); }),
              "nxResultFile::readItemDataElems item 0 has 7 values per timestep, neither one per element (4) "
              "nor one per cell (9).");
}
