// The data reads through the C functions, as the host calls them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "api/tests/abi_helpers.h"
#include "pyNexolt.h"
#include "result/result_file.h"
#include "result/tests/binary_builder.h"

using namespace nexolt;
using namespace nexolt::testing;

namespace {

using nexolt::abitest::lastError;

// A set of 10 and 4 timesteps; item "c3" per cell, "e2" per element; "e2" of
// timestep 0 holds values that float32 cannot hold exactly as decimals.
struct readSet {
    // The destructor body runs before the members are destroyed, so the handle is released while
    // this directory object still exists. Keep the release in the destructor body, or give the
    // handle a member that is declared after this one.
    tempDir dir;
    std::string base;
    void* h = nullptr;
    readSet() {
        for (int32_t k = 0; k < 2; ++k) {
            testFile f = gridFile(8, {{"c3", gridCells}, {"e2", 4}});
            f.nTimesteps = k == 0 ? 10 : 4;
            f.startTime += int64_t(10 * k) * int64_t(f.timestep);  // the second file continues the first
            // Records are numbered across the set: the second file counts from 10, so
            // countingValue(t, k) holds for the set's timestep t in either file. A record is 13
            // values long, the 9 cells of "c3" followed by the 4 elements of "e2", and k is the
            // position in that whole record.
            f.records = countingRecords(10 * k, f.nTimesteps, gridCells + 4);
            // Replaces positions 9 to 12 of record 0, the "e2" values, with 0.1f to 0.4f. Tests
            // that compare with countingValue must therefore keep away from item 1 at timestep 0.
            if (k == 0)
                for (int32_t e = 0; e < 4; ++e) f.records[size_t(gridCells + e)] = 0.1f * float(e + 1);
            const std::string name = dir.write(k == 0 ? "run.emb" : "run^1.emb", f.bytes());
            if (k == 0) base = name;
        }
        h = nxResultFileWrapper(base.c_str());
    }
    ~readSet() { delNxResultFileWrapper(h); }
};

}  // namespace

TEST(ReadExports, ValuesArriveWidenedExactly) {
    readSet s;
    ASSERT_NE(s.h, nullptr) << lastError();
    std::vector<double> out(4, -1);
    EXPECT_EQ(readItemData(s.h, 1, 0, out.data()), 0);
    EXPECT_EQ(nxLastError(), nullptr);
    // The expected values are floats widened to double. 0.1f widened is about 0.10000000149, so a
    // plain 0.1 here would not compare equal.
    EXPECT_EQ(out, (std::vector<double>{double(0.1f), double(0.2f), double(0.3f), double(0.4f)}));

    EXPECT_EQ(totalTimesteps(s.h), 14);
    std::vector<double> series(6);
    // An end of -1 means up to the last timestep, so the range is 8 to 13: two values from the
    // base file and four from its continuation. Element 3 starts at cell 6 (the elements before it
    // have 3, 2 and 1 cells), which puts its layer 2 at cell 8.
    readTimeseries(s.h, 0, 3, 2, series.data(), 8, -1);
    EXPECT_EQ(nxLastError(), nullptr) << lastError();
    for (int32_t t = 8; t < 14; ++t) EXPECT_EQ(series[size_t(t - 8)], countingValue(t, 8));

    std::vector<double> columns(6);
    // Element 1 owns cells 3 and 4. The output runs by timestep first and by layer within it, so
    // three timesteps of a two-cell column fill the six values.
    readTimeSeriesProfile(s.h, 0, 1, columns.data(), 9, 12);
    EXPECT_EQ(columns, (std::vector<double>{countingValue(9, 3), countingValue(9, 4), countingValue(10, 3),
                                            countingValue(10, 4), countingValue(11, 3), countingValue(11, 4)}));

    std::vector<double> layer(4);
    // Layer -1 picks the lowest cell of a column. With 3, 2, 1 and 3 cells per element the columns
    // start at cells 0, 3, 5 and 6, and the output has one value per element.
    readLayer(s.h, 0, 12, -1, layer.data());
    EXPECT_EQ(layer, (std::vector<double>{countingValue(12, 0), countingValue(12, 3), countingValue(12, 5),
                                          countingValue(12, 6)}));

    std::vector<double> profile(3, -1);
    // The caller's array needs room for the full layer count even where the column is shorter.
    // Element 1 has two cells, which land in the upper two places, and the place below them is set
    // to 0; the -1 the array starts with shows that this 0 is really written.
    EXPECT_EQ(readProfile(s.h, 0, 13, 1, profile.data()), 3);  // all layers, not the column's 2
    EXPECT_EQ(profile, (std::vector<double>{0, countingValue(13, 3), countingValue(13, 4)}));

    // A negative element number adds no values and is no error. The results are packed in the
    // order of the list: cell 5 of element 2, then cells 3 and 4 of element 1. The array has room
    // for three elements of three layers.
    const int32_t elements[] = {2, -1, 1};
    std::vector<double> picked(9);
    EXPECT_EQ(readItemDataElems(s.h, 0, 11, elements, 3, picked.data()), 3);
    EXPECT_EQ(std::vector<double>(picked.begin(), picked.begin() + 3),
              (std::vector<double>{countingValue(11, 5), countingValue(11, 3), countingValue(11, 4)}));
}

TEST(ReadExports, FailuresReachTheErrorChannel) {
    readSet s;
    std::vector<double> out(16);
    // Element 0 exists, so the cases that pass this list fail because of their NULL argument and
    // not because of the element.
    const int32_t one = 0;
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        std::string message;
    };
    // The file and record numbers in the timestep messages follow from the 10 records of the base
    // file. Timestep 20 gives 20 / 10 = file 2, record 0, and there is no such file; timestep 14
    // gives file 1, record 4, while that file ends at record 3.
    const Case cases[] = {
        {"null handle", [&] { return readItemData(nullptr, 0, 0, out.data()); }, "readItemData: the handle is NULL."},
        {"null output", [&] { return readItemData(s.h, 0, 0, nullptr); }, "readItemData: the output array is NULL."},
        {"item", [&] { return readItemData(s.h, 5, 0, out.data()); },
         "nxResultFile::readItemData item 5 does not exist; the file has 2 items."},
        {"timestep", [&] { return readItemData(s.h, 0, 20, out.data()); },
         "Not that many timesteps in file (" + s.base + "). fileNo=2, timestep=0"},
        {"record", [&] { return readItemData(s.h, 0, 14, out.data()); },
         "Not that many timesteps in file (" + s.base + "). fileNo=1, timestep=4"},
        {"elems handle", [&] { return readItemDataElems(nullptr, 0, 0, &one, 1, out.data()); },
         "readItemDataElems: the handle is NULL."},
        {"elems list", [&] { return readItemDataElems(s.h, 0, 0, nullptr, 1, out.data()); },
         "readItemDataElems: the element array is NULL."},
        {"elems output", [&] { return readItemDataElems(s.h, 0, 0, &one, 1, nullptr); },
         "readItemDataElems: the output array is NULL."},
        {"profile handle", [&] { return readProfile(nullptr, 0, 0, 0, out.data()); },
         "readProfile: the handle is NULL."},
        {"profile output", [&] { return readProfile(s.h, 0, 0, 0, nullptr); },
         "readProfile: the output array is NULL."},
        {"series handle",
         [&] {
             // This function returns nothing, so the lambda supplies the -1 that the loop below
             // expects. For the cases written this way the message alone shows that the call
             // failed.
             readTimeseries(nullptr, 0, 0, 0, out.data(), 0, 1);
             return -1;
         },
         "readTimeseries: the handle is NULL."},
        {"series output",
         [&] {
             readTimeseries(s.h, 0, 0, 0, nullptr, 0, 1);
             return -1;
         },
         "readTimeseries: the output array is NULL."},
        {"series range",
         [&] {
             // The set has 14 timesteps and the end is exclusive, so 14 would be the largest valid
             // end. The output array holds 16 values, which keeps its size out of the matter.
             readTimeseries(s.h, 0, 0, 0, out.data(), 0, 15);
             return -1;
         },
         "Invalid timeStepTo"},
        {"column handle",
         [&] {
             readTimeSeriesProfile(nullptr, 0, 0, out.data(), 0, 1);
             return -1;
         },
         "readTimeSeriesProfile: the handle is NULL."},
        {"layer handle",
         [&] {
             readLayer(nullptr, 0, 0, 0, out.data());
             return -1;
         },
         "readLayer: the handle is NULL."},
        {"layer output",
         [&] {
             readLayer(s.h, 0, 0, 0, nullptr);
             return -1;
         },
         "readLayer: the output array is NULL."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(lastError(), c.message) << c.what;
    }
    // Empty reads need no output array.
    readTimeseries(s.h, 0, 0, 0, nullptr, 3, 3);
    // The last failing case left its message behind, so a NULL here also proves that a successful
    // call clears the previous error.
    EXPECT_EQ(nxLastError(), nullptr);
    // A count of 0 makes both NULL arrays acceptable; the same NULL list with a count of 1 is
    // refused in the table above.
    EXPECT_EQ(readItemDataElems(s.h, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(nxLastError(), nullptr);
}

TEST(ReadExports, DamagedFileGivesNoHandle) {
    tempDir dir;
    std::vector<uint8_t> bytes = gridFile(8, {{"c3", gridCells}}).bytes();
    // The whole file is 479 bytes long, which is also its data offset: it ends where the first
    // record would start. Cutting 10 bytes leaves 469, so the offset points past the end.
    bytes.resize(bytes.size() - 10);
    const std::string name = dir.write("cut.emb", bytes);
    EXPECT_EQ(nxResultFileWrapper(name.c_str()), nullptr);
    // Neither header layout fits a file whose data would start past its end.
    EXPECT_EQ(lastError().rfind(
                  "Damaged result file '" + name + "': its data offset 479 lies beyond its end (469 bytes).", 0),
              0u)
        << lastError();
    // The check above compares just the start of the message. This one makes sure that the text
    // goes on to mention the attempt with the other header layout.
    EXPECT_NE(lastError().find("read without a version word"), std::string::npos) << lastError();
}

TEST(ReadExports, LongItemsArriveWhole) {
    // Longer than the piece the widening works through.
    constexpr int32_t n = 150001;
    // The short item comes first so that the long one does not start at the beginning of a record.
    // Reading it at timestep 1 must skip a whole record of n + 4 values and then 4 more, hence the
    // k + 4 in the expected values.
    testFile layout = gridFile(8, {{"e2", 4}, {"long", n}});
    layout.nTimesteps = 2;
    layout.records = countingRecords(0, 2, n + 4);
    tempDir dir;
    void* h = nxResultFileWrapper(dir.write("long.emb", layout.bytes()).c_str());
    ASSERT_NE(h, nullptr) << lastError();
    // One place more than the item needs, filled with -1, so that a write past the end shows up.
    std::vector<double> out(n + 1, -1);
    EXPECT_EQ(readItemData(h, 1, 1, out.data()), 0);
    // ASSERT stops at the first wrong value; with EXPECT a shifted read could print up to 150001
    // failures.
    for (int32_t k = 0; k < n; ++k) ASSERT_EQ(out[size_t(k)], countingValue(1, k + 4)) << k;
    EXPECT_EQ(out[n], -1);  // nothing written past the item
    delNxResultFileWrapper(h);
}

// Cell heights of the grid: (2, 2, 3), (1, 3), (1) and (1, 2, 3) from the bottom.
TEST(ReadExports, DepthAverageWeighsTheWetCellsByHeight) {
    tempDir dir;
    testFile f = gridFile(8, {{"c3", gridCells}, {"eta", 4}});
    f.nTimesteps = 1;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // element 0's top cell dry; element 1's bottom cell NaN; element 2 wholly dry
    f.records = {10,   11,    missingValue, nan, 14, missingValue, 16, 17, 18,  // c3
                 0.5f, -5.0f, 0.2f,         nan};                               // eta
    const std::string name = dir.write("avg.emb", f.bytes());
    void* h = nxResultFileWrapper(name.c_str());
    ASSERT_NE(h, nullptr) << lastError();
    const double marker = double(missingValue);
    std::vector<double> out(4);
    // A level item of -1 leaves the cell heights as they are. Dry and NaN cells drop out of both
    // the sum and the height: element 0 gives (20 + 22) / 4 = 10.5, and element 1 keeps its upper
    // cell's 14. Element 2 has no wet cell and gets the marker.
    EXPECT_EQ(readDepthAverage(h, 0, 0, -1, out.data()), 4) << lastError();
    EXPECT_EQ(out, (std::vector<double>{(2 * 10 + 2 * 11) / 4.0, 14, marker, (16 + 2 * 17 + 3 * 18) / 6.0}));
    // the level grows the highest wet cell (not below zero; a NaN level counts as none)
    EXPECT_EQ(readDepthAverage(h, 0, 0, 1, out.data()), 4) << lastError();
    // Element 0's top cell is dry, so its level of 0.5 is added to the cell below, whose height
    // goes from 2 to 2.5. Element 1's level of -5 would take its one wet cell from 3 to -2; the
    // height stops at 0, nothing is left to weigh, and the marker results.
    EXPECT_DOUBLE_EQ(out[0], (2 * 10 + 2.5 * 11) / 4.5);
    EXPECT_EQ(out[1], marker);
    EXPECT_EQ(out[2], marker);
    EXPECT_DOUBLE_EQ(out[3], (16 + 2 * 17 + 3 * 18) / 6.0);

    // The two items have different shapes: the averaged one needs a value per cell, the level one
    // a value per element. Swapping them must be refused, since 4 and 9 values cannot stand in for
    // each other.
    EXPECT_EQ(readDepthAverage(h, 1, 0, -1, out.data()), -1);
    EXPECT_EQ(lastError(), "nxResultFile::readDepthAverage item 1 has 4 values per timestep, not one per cell (9).");
    EXPECT_EQ(readDepthAverage(h, 0, 0, 0, out.data()), -1);
    EXPECT_EQ(lastError(), "nxResultFile::readDepthAverage item 0 has 9 values per timestep, not one per element (4).");
    EXPECT_EQ(readDepthAverage(h, 0, 0, -1, nullptr), -1);
    EXPECT_EQ(lastError(), "readDepthAverage: the output array is NULL.");
    EXPECT_EQ(readDepthAverage(nullptr, 0, 0, -1, out.data()), -1);
    EXPECT_EQ(lastError(), "readDepthAverage: the handle is NULL.");
    // An item that does not exist is reported under the name readItemData and not under that of
    // the function called, so a change to that message shows up here too.
    EXPECT_EQ(readDepthAverage(h, 7, 0, -1, out.data()), -1);
    EXPECT_EQ(lastError(), "nxResultFile::readItemData item 7 does not exist; the file has 2 items.");
    delNxResultFileWrapper(h);
}

TEST(ReadExports, AccumulateRecordKeepsRunningStatisticsOfTheWetValues) {
    tempDir dir;
    testFile f = gridFile(8, {{"e2", 4}});
    f.nTimesteps = 3;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    f.records = {1, 5,   missingValue, -2,  //
                 3, nan, missingValue, -4,  //
                 2, 7,   missingValue, -9};
    const std::string name = dir.write("acc.emb", f.bytes());
    void* h = nxResultFileWrapper(name.c_str());
    ASSERT_NE(h, nullptr) << lastError();
    const double none = std::numeric_limits<double>::quiet_NaN();
    // The shift is subtracted before summing, and the first record's values serve as shift here.
    // The mean is shift + sum / count: for element 0 with 1, 3 and 2 that is 1 + 3 / 3 = 2. The
    // variance is sumSq / count - (sum / count)^2 = 5 / 3 - 1 = 2 / 3.
    const std::vector<double> shift{1, 5, 0, -2};
    // The calls add to what the arrays hold, so the caller starts the sums and counts at 0. NaN in
    // low and high stands for "no value yet" and gives way to the first wet value.
    std::vector<double> sum(4), sumSq(4), low(4, none), high(4, none);
    std::vector<int32_t> count(4);
    for (int32_t t = 0; t < 3; ++t)
        EXPECT_EQ(
            accumulateRecord(h, 0, t, shift.data(), sum.data(), sumSq.data(), low.data(), high.data(), count.data()), 4)
            << lastError();
    EXPECT_EQ(count, (std::vector<int32_t>{3, 2, 0, 3}));
    EXPECT_EQ(sum, (std::vector<double>{0 + 2 + 1, 0 + 2, 0, 0 - 2 - 7}));
    EXPECT_EQ(sumSq, (std::vector<double>{0 + 4 + 1, 0 + 4, 0, 0 + 4 + 49}));
    // Element 2 is left out because its NaN would not compare equal even to itself; it is checked
    // separately below.
    EXPECT_EQ((std::vector<double>{low[0], low[1], low[3]}), (std::vector<double>{1, 5, -9}));
    EXPECT_EQ((std::vector<double>{high[0], high[1], high[3]}), (std::vector<double>{3, 7, -2}));
    EXPECT_TRUE(std::isnan(low[2]) && std::isnan(high[2]));  // never wet
    // arrays left out are neither read nor written; no shift sums the values
    std::vector<double> plain(4);
    EXPECT_EQ(accumulateRecord(h, 0, 0, nullptr, plain.data(), nullptr, nullptr, nullptr, nullptr), 4);
    EXPECT_EQ(plain, (std::vector<double>{1, 5, 0, -2}));

    EXPECT_EQ(accumulateRecord(h, 3, 0, nullptr, plain.data(), nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(lastError(), "nxResultFile::readItemData item 3 does not exist; the file has 1 items.");
    EXPECT_EQ(accumulateRecord(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(lastError(), "accumulateRecord: the handle is NULL.");
    delNxResultFileWrapper(h);
}

// One call for a block of timesteps that crosses from the base file into its
// continuation equals the records read one by one; the marker arrives as NaN on request.
TEST(ReadExports, BlockOfTimestepsAcrossTheSet) {
    readSet s;
    ASSERT_NE(s.h, nullptr) << lastError();
    const size_t n = 4;
    std::vector<double> block(5 * n, -1), one(n);
    // Timesteps 8 and 9 come from the base file, 10 to 12 from the continuation. The block has one
    // row of n values per timestep, so timestep t starts at (t - 8) * n.
    EXPECT_EQ(readItemBlock(s.h, 1, 8, 13, 0, block.data()), 5) << lastError();
    for (int32_t t = 8; t < 13; ++t) {
        ASSERT_EQ(readItemData(s.h, 1, t, one.data()), 0);
        EXPECT_TRUE(std::equal(one.begin(), one.end(), block.begin() + ptrdiff_t(size_t(t - 8) * n))) << t;
    }
    EXPECT_EQ(readItemBlock(s.h, 1, 3, 3, 0, nullptr), 0);  // an empty block needs no array
    EXPECT_EQ(nxLastError(), nullptr);

    struct Case {
        const char* what;
        int32_t item, from, to, flags;
        double* out;
        std::string message;
    };
    // In the "beyond" case timesteps 12 and 13 exist and 14 does not. The whole call still fails,
    // with the message a single read of timestep 14 gives, and no partial count is returned.
    const Case cases[] = {
        {"null output", 1, 0, 2, 0, nullptr, "readItemBlock: the output array is NULL."},
        {"flags", 1, 0, 2, 4, block.data(), "readItemBlock: unknown flags 4."},
        {"reversed", 1, 3, 2, 0, block.data(),
         "readItemBlock: the timesteps 3 to 2 are no range (the end is exclusive)."},
        {"beyond", 1, 12, 15, 0, block.data(),
         "Not that many timesteps in file (" + s.base + "). fileNo=1, timestep=4"},
        {"item", 7, 0, 1, 0, block.data(), "nxResultFile::readItemData item 7 does not exist; the file has 2 items."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readItemBlock(s.h, c.item, c.from, c.to, c.flags, c.out), -1) << c.what;
        EXPECT_EQ(lastError(), c.message) << c.what;
    }
}

TEST(ReadExports, BlockGivesTheMissingMarkerAsNanOnRequest) {
    tempDir dir;
    testFile f = gridFile(8, {{"e2", 4}});
    f.nTimesteps = 2;
    // The markers at positions 3 and 4 are the last value of timestep 0 and the first of timestep
    // 1, so the replacement is checked on both sides of a record boundary.
    f.records = {1.5f, missingValue, 2.5f, missingValue, missingValue, 3.0f, -0.0f, 4.0f};
    const std::string name = dir.write("dry.emb", f.bytes());
    void* h = nxResultFileWrapper(name.c_str());
    ASSERT_NE(h, nullptr) << lastError();
    std::vector<double> raw(8), masked(8);
    ASSERT_EQ(readItemBlock(h, 0, 0, 2, 0, raw.data()), 2) << lastError();
    ASSERT_EQ(readItemBlock(h, 0, 0, 2, NX_READ_MISSING_AS_NAN, masked.data()), 2) << lastError();
    // Without the flag the marker arrives as its widened float value. With it those places become
    // NaN, and the others must equal the raw read.
    for (size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(raw[k], double(f.records[k])) << k;
        if (f.records[k] == missingValue)
            EXPECT_TRUE(std::isnan(masked[k])) << k;
        else
            EXPECT_EQ(masked[k], raw[k]) << k;
    }
    delNxResultFileWrapper(h);
}
