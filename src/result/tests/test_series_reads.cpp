/*
 * Checks the reads that pick single values out of many records: one element's series over time, a
 * whole column over time, one layer of the mesh, and one element's profile. Time ranges include
 * the start and exclude the end, a negative end stands for the end of the set, and a range may run
 * across several files. Small helpers size the buffers, call the readers and cut or convert the
 * result, so the tests can compare whole vectors. The rest covers layer numbering, missing values,
 * the order of the checks, and sets that end early because a file is short, empty or has a
 * different header.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "result/item_reads.h"
#include "result/result_file.h"
#include "result/series_reads.h"
#include "result/tests/binary_builder.h"
#include "support/kest_exception.h"

using namespace nexolt;
using namespace nexolt::testing;

namespace {

constexpr int32_t record = gridCells + 4;  // items "c3" (per cell) and "e2" (per element)

// With recordsHeld left at -1 the file holds as many records as its header states; a smaller
// number makes a file that is cut short.
testFile gridSet(int32_t nTimesteps, int32_t firstTimestep, int32_t recordsHeld = -1) {
    testFile f = gridFile(8, {{"c3", gridCells}, {"e2", 4}});
    f.nTimesteps = nTimesteps;
    f.startTime += int64_t(firstTimestep) * int64_t(f.timestep);
    // The values are numbered by the global timestep, so timestep 2 of run^1.emb holds those of
    // timestep 12 and cannot be mistaken for timestep 2 of the base file.
    f.records = countingRecords(firstTimestep, recordsHeld < 0 ? nTimesteps : recordsHeld, record);
    return f;
}

// A set of three files holding 10, 10 and 4 timesteps.
struct threeFileSet {
    // Declared before base, so the folder exists when the constructor writes into it.
    tempDir dir;
    std::string base;
    threeFileSet() {
        base = dir.write("run.emb", gridSet(10, 0).bytes());
        dir.write("run^1.emb", gridSet(10, 10).bytes());
        dir.write("run^2.emb", gridSet(4, 20).bytes());
    }
};

// The value at place k of the record for each timestep from from up to, but not including, to.
std::vector<double> counting(int32_t from, int32_t to, int32_t k) {
    std::vector<double> v;
    for (int32_t t = from; t < to; ++t) v.push_back(countingValue(t, k));
    return v;
}

// The timesteps [from, to) stand for, to < 0 meaning the end of the set; none for a range backwards.
size_t timesteps(const nxResultFile& f, int32_t from, int32_t to) {
    // The bound of 0 matters for ranges that run backwards: 5 - 6 = -1 turned into a size_t would
    // ask for a huge buffer before the reader could refuse the range.
    return size_t(std::max((to < 0 ? f.totalTimesteps() : to) - from, 0));
}

std::vector<double> series(const nxResultFile& f, int32_t item, int32_t element, int32_t layer, int32_t from,
                           int32_t to) {
    std::vector<double> v(timesteps(f, from, to));
    // The reader returns the number of values written; cutting the buffer to it makes the
    // comparisons check the count as well.
    v.resize(readTimeSeries(f, item, element, layer, from, to, v.data(), "readTimeseries"));
    return v;
}

std::vector<double> columnSeries(const nxResultFile& f, int32_t item, int32_t element, int32_t from, int32_t to) {
    // Room for the mesh's largest number of layers at each timestep. An element with fewer layers
    // fills less, and the resize below drops the rest.
    std::vector<double> v(timesteps(f, from, to) * size_t(std::max(f.mesh3D().nLayers, 0)));
    v.resize(readTimeSeriesProfile(f, item, element, from, to, v.data(), "readTimeSeriesProfile"));
    return v;
}

// readLayer and readProfile narrowed back (exactly) to the stored float32 values, with the count they give.
size_t layerValues(const nxResultFile& f, int32_t item, int32_t t, int32_t layer, std::vector<float>& v) {
    // v sets the size of the buffer and must be large enough beforehand: one value per element
    // here, one per layer of the mesh in profileValues. Its size stays the same, and the reader's
    // count is returned separately.
    std::vector<double> d(v.size());
    const size_t n = readLayer(f, item, t, layer, d.data(), "readLayer");
    v.assign(d.begin(), d.end());
    return n;
}

size_t profileValues(const nxResultFile& f, int32_t item, int32_t t, int32_t element, std::vector<float>& v) {
    std::vector<double> d(v.size());
    const size_t n = readProfile(f, item, t, element, d.data(), "readProfile");
    v.assign(d.begin(), d.end());
    return n;
}

}  // namespace

TEST(SeriesReads, TimeSeriesWalksTheSet) {
    threeFileSet set;
    nxResultFile f(set.base);
    EXPECT_EQ(f.totalTimesteps(), 24);
    // Element 3, layer 1: cell 6 + 1 of the 3-D item.
    EXPECT_EQ(series(f, 0, 3, 1, 5, 22), counting(5, 22, 7));
    EXPECT_EQ(series(f, 0, 3, 1, 20, -1), counting(20, 24, 7));
    EXPECT_EQ(series(f, 0, 3, 1, 0, -1), counting(0, 24, 7));
    EXPECT_EQ(series(f, 0, 3, 1, 12, 15), counting(12, 15, 7));
    EXPECT_TRUE(series(f, 0, 3, 1, 7, 7).empty());
    // Starting right at the end of the set gives an empty series and not an error.
    EXPECT_TRUE(series(f, 0, 3, 1, 24, -1).empty());
    // A 2-D item ignores the layer: value number = element.
    EXPECT_EQ(series(f, 1, 2, 2, 8, 13), counting(8, 13, gridCells + 2));
    EXPECT_EQ(series(f, 1, 2, 999, 0, 2), counting(0, 2, gridCells + 2));

    // The end is exclusive, so 24 would be the largest one allowed for 24 timesteps.
    EXPECT_EQ(messageOf([&] { series(f, 0, 3, 1, 0, 25); }), "Invalid timeStepTo");
    EXPECT_EQ(messageOf([&] { series(f, 0, 3, 1, 6, 5); }), "timeStepFrom>timeStepTo");
    EXPECT_EQ(messageOf([&] { series(f, 0, 3, 1, 22, 21); }), "timeStepFrom>timeStepTo");
    // Only the end of the range has a meaning for negative numbers; a negative start is refused.
    EXPECT_EQ(messageOf([&] { series(f, 0, 3, 1, -1, 5); }),
              "nxResultFile::readTimeSeries negative timeStepFrom (-1).");
}

TEST(SeriesReads, SeriesWithinTheBaseFileIgnoresTheCursor) {
    threeFileSet set;
    nxResultFile f(set.base);
    double v[gridCells];
    // This read goes to run^1.emb, local timestep 5. The series after it must work out its files
    // from its own range and not carry on from where the last read left the object.
    readItemData(f, 0, 15, v, "readItemData");
    EXPECT_EQ(series(f, 0, 0, 0, 0, 5), counting(0, 5, 0));
    // The values are ordered by timestep first, and from the bottom up within one timestep: cells
    // 3 and 4 of timestep 0, then the same cells of timestep 1.
    EXPECT_EQ(columnSeries(f, 0, 1, 0, 2), (std::vector<double>{countingValue(0, 3), countingValue(0, 4),
                                                                countingValue(1, 3), countingValue(1, 4)}));
}

// Layers are numbered for the mesh as a whole, with 2 at the surface, so a short column has no low
// numbers. Element 2 has one cell and it is layer 2. The second case shows that the check against
// the bottom also applies to a 2-D item, although the layer does not change which value is read.
// The cases with 3 and 998 show that 999 is the lowest number taken as the surface.
TEST(SeriesReads, LayerChecksOfTheTimeSeries) {
    threeFileSet set;
    nxResultFile f(set.base);
    struct Case {
        int32_t item, element, layer;
        std::string message;
    };
    const Case cases[] = {
        {0, 2, 1, "Layer 1 is below bottom. There are 1 layers in element 2, numbered (bottom) 2 to 2 (surface)."},
        {1, 2, 0, "Layer 0 is below bottom. There are 1 layers in element 2, numbered (bottom) 2 to 2 (surface)."},
        {0, 0, -1, "Layer -1 is below bottom. There are 3 layers in element 0, numbered (bottom) 0 to 2 (surface)."},
        {0, 0, 3,
         "Layer 3 is above the surface. There are 3 layers, numbered (bottom) 0 to 2 (surface); 999 or "
         "above asks for the surface value."},
        {0, 0, 998,
         "Layer 998 is above the surface. There are 3 layers, numbered (bottom) 0 to 2 (surface); 999 "
         "or above asks for the surface value."},
        {0, 4, 0, "nxResultFile::readTimeSeries element 4 does not exist; the mesh has 4 elements."},
        {0, -1, 0, "nxResultFile::readTimeSeries element -1 does not exist; the mesh has 4 elements."},
        {2, 0, 0, "nxResultFile::readTimeSeries item 2 does not exist; the file has 2 items."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { series(f, c.item, c.element, c.layer, 0, 3); }), c.message)
            << c.element << " " << c.layer;
}

TEST(SeriesReads, SurfaceSkipsMissingCellsAndLayersPickCells) {
    // Columns: element 0 cells 0-2, element 1 cells 3-4, element 2 cell 5, element 3 cells 6-8.
    const float M = missingValue;
    testFile layout = gridFile(8, {{"c3", gridCells}, {"e2", 4}});
    layout.nTimesteps = 2;
    // Two records of 13 values. In the first, element 0 has only its bottom cell and element 3
    // nothing; in the second, element 0 has nothing and element 1 only its lower cell.
    layout.records = {1, M, M, 3, 4, 5, M, M, M, 20, 21, 22, 23, M, M, M, 13, M, 15, 16, 17, 18, 30, 31, 32, 33};
    tempDir dir;
    nxResultFile f(dir.write("s.emb", layout.bytes()));

    // The surface value is the highest cell in the column that is not missing: at timestep 0 the
    // search goes past cells 2 and 1 to the 1 in cell 0. A column with nothing but missing cells
    // gives the marker, as at timestep 1.
    EXPECT_EQ(series(f, 0, 0, 999, 0, 2), (std::vector<double>{1, M}));
    // At timestep 1 the top cell 4 is missing, so the value 13 comes from cell 3 below it.
    EXPECT_EQ(series(f, 0, 1, 5000, 0, 2), (std::vector<double>{4, 13}));
    EXPECT_EQ(series(f, 0, 3, 999, 0, 2), (std::vector<double>{M, 18}));

    struct Case {
        int32_t t, layer;
        std::vector<float> values;
    };
    // Layer 999 looks for the surface value, while a plain number takes just that cell: at
    // timestep 1 element 1 gives 13 for 999 but the marker for layer 2. Elements that do not reach
    // down to the layer give the marker too, so the result has one value per element in each case.
    // Layer -1 starts at each element's own bottom: cells 0, 3, 5 and 6.
    const Case cases[] = {
        {0, 999, {1, 4, 5, M}}, {1, 999, {M, 13, 15, 18}}, {0, -1, {1, 3, 5, M}}, {1, -1, {M, 13, 15, 16}},
        {0, 0, {1, M, M, M}},   {1, 0, {M, M, M, 16}},  // below the bottom: the marker, not read
        {0, 1, {M, 3, M, M}},   {1, 2, {M, M, 15, 18}},
    };
    for (const Case& c : cases) {
        std::vector<float> v(4);
        EXPECT_EQ(layerValues(f, 0, c.t, c.layer, v), 4u);
        EXPECT_EQ(v, c.values) << c.t << " " << c.layer;
    }
    std::vector<float> v(4);
    layerValues(f, 1, 1, 2, v);  // a 2-D item: one value per element, whatever the layer
    EXPECT_EQ(v, (std::vector<float>{30, 31, 32, 33}));
    // The numbers right next to the accepted ones: -1 and 999 have a meaning here, -2, 3 and 998
    // do not. The time series differs in that it refuses -1.
    for (int32_t layer : {-2, 3, 998})
        EXPECT_EQ(messageOf([&] { layerValues(f, 0, 0, layer, v); }),
                  "nxResultFile::readLayer layer " + std::to_string(layer) +
                      " does not exist; there are 3 layers, numbered (bottom) 0 to 2 (surface); 999 or above asks "
                      "for the surface value, -1 for each element's bottom.");
}

TEST(SeriesReads, ProfilesAndColumnSeries) {
    threeFileSet set;
    nxResultFile f(set.base);
    std::vector<float> p(3, -7);
    EXPECT_EQ(profileValues(f, 0, 13, 2, p), 3u);  // one per layer of the mesh; element 2 has 1
    // The values are lined up at the surface: the single cell of element 2 is layer 2 and so
    // stands in the last of the three places. Timestep 13 is read from run^1.emb.
    EXPECT_EQ(p, (std::vector<float>{0, 0, countingValue(13, 5)}));
    EXPECT_EQ(profileValues(f, 0, 4, 1, p), 3u);
    EXPECT_EQ(p, (std::vector<float>{0, countingValue(4, 3), countingValue(4, 4)}));

    // Element 1 (2 layers) over 6 timesteps across the first two files: 12 values.
    std::vector<double> expected;
    // The range takes timesteps 7 to 9 from the base file and 10 to 12 from run^1.emb, with two
    // cells each time.
    for (int32_t t = 7; t < 13; ++t)
        for (int32_t k : {3, 4}) expected.push_back(countingValue(t, k));
    EXPECT_EQ(columnSeries(f, 0, 1, 7, 13), expected);
    // Timesteps 22 and 23 with the 3 layers of element 3.
    EXPECT_EQ(columnSeries(f, 0, 3, 22, -1).size(), 6u);
    EXPECT_EQ(messageOf([&] { columnSeries(f, 1, 0, 0, 2); }),
              "readTimeSeriesProfile only supports 3D items. Use readTimeSeries for 2D items.");
    EXPECT_EQ(messageOf([&] { columnSeries(f, 0, 0, 0, 25); }), "Invalid timeStepTo");
    EXPECT_EQ(messageOf([&] { profileValues(f, 0, 2, 9, p); }),
              "nxResultFile::readProfile element 9 does not exist; the mesh has 4 elements.");
    // Timestep 30 is refused with the set's own message, the same as for reads of whole items.
    EXPECT_EQ(messageOf([&] { profileValues(f, 0, 30, 0, p); }),
              "Not that many timesteps in file (" + set.base + "). fileNo=3, timestep=0");
}

// These readers accept fewer formats than readItemData, which does read RESTART and DECOUPLED
// files.
TEST(SeriesReads, OnlyEMBFilesAreRead) {
    tempDir dir;
    testFile restart = gridFile(8, {{"hdrst_u", gridCells}});
    restart.nTimesteps = 1;
    restart.records = countingRecords(0, 1, gridCells);
    // The file is named .emb, but its first item makes it a RESTART file, so the extension alone
    // does not get it past the format check.
    nxResultFile r(dir.write("r.emb", restart.bytes()));
    ASSERT_EQ(r.fileFmt, fileFmtEnum::RESTART);
    nxResultFile d(dir.write("d.decoupled", gridSet(1, 0).bytes()));
    nxResultFile emt("/nonexistent/x.emt", fileFmtEnum::EMT);
    nxResultFile text0d("/nonexistent/x", fileFmtEnum::TEXT0D);
    struct Case {
        nxResultFile* f;
        std::string kind;
    };
    const Case cases[] = {{&r, " undefined format."},
                          {&d, " undefined format."},
                          {&emt, " Not implemented for TEXT1 files."},
                          {&text0d, " undefined format."}};
    std::vector<float> v(16);
    for (const Case& c : cases) {
        // Whatever the item, element or layer: the format decides first.
        EXPECT_EQ(messageOf([&] { series(*c.f, 7, 99, -5, 3, 1); }), "nxResultFile::readTimeSeries" + c.kind);
        EXPECT_EQ(messageOf([&] { columnSeries(*c.f, 7, 99, 3, 1); }), "nxResultFile::readTimeSeriesProfile" + c.kind);
        EXPECT_EQ(messageOf([&] { layerValues(*c.f, 7, 0, -5, v); }), "nxResultFile::readLayer" + c.kind);
        EXPECT_EQ(messageOf([&] { profileValues(*c.f, 7, 0, 99, v); }), "nxResultFile::readProfile" + c.kind);
    }
}

// The layer type matters only for reading a layer: the same file still gives a time series for one
// element.
TEST(SeriesReads, LayerReadRefusesOtherLayerTypes) {
    testFile layout = gridSet(1, 0);
    layout.layerType = 2;
    tempDir dir;
    nxResultFile f(dir.write("l.emb", layout.bytes()));
    std::vector<float> v(4);
    EXPECT_EQ(messageOf([&] { layerValues(f, 0, 0, 0, v); }), "nxResultFile::readLayer unsupported layerType.");
    EXPECT_EQ(series(f, 0, 0, 0, 0, 1), counting(0, 1, 0));
}

TEST(SeriesReads, EmptyBaseFileEndsTheSetWithAWarning) {
    // No timestep of a continuation can be placed behind a base file of 0 per file.
    tempDir dir;
    const std::string base = dir.write("z.emb", gridSet(0, 0).bytes());
    dir.write("z^1.emb", gridSet(3, 0).bytes());
    nxResultFile f(base);
    EXPECT_EQ(f.totalTimesteps(), 0);
    EXPECT_NE(f.warnings().find("holds no timesteps per file"), std::string::npos) << f.warnings();
    // With 0 timesteps in the set, a range from 0 to the end is a valid empty one, whereas a
    // stated end of 2 lies past the end and fails.
    EXPECT_TRUE(series(f, 0, 0, 0, 0, -1).empty());
    EXPECT_EQ(messageOf([&] { columnSeries(f, 0, 0, 0, 2); }), "Invalid timeStepTo");
    EXPECT_TRUE(series(f, 0, 0, 0, 0, 0).empty());
}

TEST(SeriesReads, AShortMiddleFileEndsTheSet) {
    // The middle file lacks its last 3 records; its header still promises 10.
    // Its 7 records are read; the last file cannot follow them.
    tempDir dir;
    const std::string base = dir.write("run.emb", gridSet(10, 0).bytes());
    dir.write("run^1.emb", gridSet(10, 10, 7).bytes());
    dir.write("run^2.emb", gridSet(4, 20).bytes());
    nxResultFile f(base);
    // 10 from the base file and 7 from run^1.emb. Timesteps are located by counting 10 per file,
    // so run^2.emb would start at 20 and leave 17 to 19 without data; that is why it is left out.
    EXPECT_EQ(f.totalTimesteps(), 17);
    EXPECT_EQ(series(f, 0, 0, 0, 5, -1), counting(5, 17, 0));
    // 22 lies within the 24 timesteps the headers promise, but past the 17 that can be read, and
    // the latter number is the limit.
    EXPECT_EQ(messageOf([&] { series(f, 0, 0, 0, 5, 22); }), "Invalid timeStepTo");
    const std::string& w = f.warnings();
    EXPECT_NE(w.find("run^1.emb' states 10 timesteps but holds 7 complete records"), std::string::npos) << w;
    EXPECT_NE(w.find("run^1.emb' holds 7 of the 10 timesteps per file, so the set of '" + base + "' ends at '" +
                     dir.path.string() + "/run^1.emb': '" + dir.path.string() + "/run^2.emb' is not read."),
              std::string::npos)
        << w;
}

TEST(SeriesReads, LongAndShortRecordsReadAlike) {
    // Short records are fetched many at a time, long ones one by one; both give the same values.
    tempDir dir;
    // A record has 4 values without padding and 6004 with it, which is 16 against 24016 bytes.
    for (int32_t padding : {0, 6000}) {
        testFile layout = gridFile(8, {{"e2", 4}, {"pad", padding}});
        // Many timesteps for the short records and few for the long ones; each file comes to about
        // 1 MB.
        const int32_t n = padding ? 40 : 70000;
        layout.nTimesteps = n;
        layout.records = countingRecords(0, n, 4 + padding);
        nxResultFile f(dir.write("l.emb", layout.bytes()));
        // The first and last timesteps are left out, so the read neither starts at the first
        // record nor stops at the end of the file.
        EXPECT_EQ(series(f, 0, 3, 0, 1, n - 1), counting(1, n - 1, 3)) << padding;
    }
}

TEST(SeriesReads, ALastFileWithAnotherMeshBlockIsNotPartOfTheSet) {
    threeFileSet set;
    testFile last = gridSet(4, 20);
    // Shortening the last header block moves the start of the data from byte 489 to 273. Positions
    // worked out from the base file's header would then miss the values in this file, so it must
    // not be read as part of the set.
    last.blocks.back().data.resize(12);
    // Both counts are set to the new length so that the file is still well formed by itself and
    // differs from the base file only in its block.
    last.blocks.back().nBytes = last.blocks.back().count = 12;
    set.dir.write("run^2.emb", last.bytes());
    nxResultFile f(set.base);
    // The two files before it still form a valid set, so the count falls from 24 to 20 and the
    // reason is given as a warning, not an exception.
    EXPECT_EQ(f.totalTimesteps(), 20);
    EXPECT_NE(f.warnings().find("run^2.emb' does not continue the set (data offset 273, not 489 as the base file)"),
              std::string::npos)
        << f.warnings();
}
