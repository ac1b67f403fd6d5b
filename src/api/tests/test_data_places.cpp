// itemDataPlace as a host that fetches the bytes itself uses it: the float32
// values at the place it names are those readItemData gives, in every file of
// a set and for every header layout.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/tests/abi_helpers.h"
#include "pyNexolt.h"
#include "result/tests/binary_builder.h"

using namespace nexolt;
using namespace nexolt::testing;
using nexolt::abitest::handlePtr;
using nexolt::abitest::lastError;

namespace {

// The n little-endian float32 values at byte `offset` of a file, widened.
std::vector<double> valuesAt(const std::string& name, int64_t offset, int32_t n) {
    // Binary mode keeps the bytes and the seek position free of newline translation. The floats
    // are read straight into host memory, so the comparison relies on a little-endian host.
    std::ifstream in(name, std::ios::binary);
    in.seekg(offset);
    std::vector<float> v(static_cast<size_t>(n));
    in.read(reinterpret_cast<char*>(v.data()), std::streamsize(4 * v.size()));
    // A place too near the end of the file gives a short read, which this reports; the values not
    // reached would stay 0.
    EXPECT_EQ(in.gcount(), std::streamsize(4 * v.size())) << name << " at " << offset;
    // Widening float32 to double is exact, so callers can compare the result with == and need no
    // tolerance.
    return {v.begin(), v.end()};
}

// readItemData is handed a bare pointer and no capacity, so n must be at least the item's length
// or the call would write past the buffer.
std::vector<double> record(void* h, int32_t item, int32_t t, int32_t n) {
    std::vector<double> out(static_cast<size_t>(n));
    EXPECT_EQ(readItemData(h, item, t, out.data()), 0) << lastError();
    return out;
}

}  // namespace

TEST(DataPlaces, TheBytesAtEachPlaceAreTheRecordOfEveryFileAndLayout) {
    struct Case {
        int32_t version;
        size_t itemTableOffset;  // 0: right after the header words; 128 as the library writes
    };
    for (const Case& c : {Case{8, 0}, Case{8, 128}, Case{5, 0}, Case{0, 0}}) {
        tempDir dir;
        // Version 0 has no item lengths: every item has one value per cell.
        const int32_t second = c.version > 0 ? 4 : gridCells;
        // A record holds both items one after the other, so its length is their sum: gridCells + 4
        // values, or 2 * gridCells for version 0.
        const int32_t recordLength = gridCells + second;
        std::vector<std::string> names;
        const char* files[] = {"run.emb", "run^1.emb", "run^2.emb"};
        for (int32_t k = 0; k < 3; ++k) {
            // The three parts start at timesteps 0, 5 and 10 and hold 5, 5 and 2 of them, 12 in
            // all.
            testFile f =
                setPart(gridFile(c.version, {{"c3", gridCells}, {"e2", second}}), 5 * k, k < 2 ? 5 : 2, recordLength);
            f.itemTableOffset = c.itemTableOffset;
            names.push_back(dir.write(files[k], f.bytes()));
            if (c.version == 0) setModTime(names.back(), 1000000000);  // before version words
        }
        // Only the first name is opened; the total of 12 below shows that the other two files were
        // joined to it.
        handlePtr h(nxResultFileWrapper(names[0].c_str()));
        ASSERT_TRUE(h) << lastError();
        ASSERT_EQ(totalTimesteps(h.get()), 12);
        const std::string what =
            "version " + std::to_string(c.version) + ", items at " + std::to_string(c.itemTableOffset);
        for (int32_t item = 0; item < 2; ++item)
            for (int32_t t = 0; t < 12; ++t) {
                // Starting at -1 makes an output the call left unset show up as a wrong count or a
                // failed read.
                int64_t offset = -1;
                int32_t count = -1;
                const int32_t k = itemDataPlace(h.get(), item, t, &offset, &count);
                // This has to stop the test: a failed call returns -1, which as an unsigned index
                // into names would run far out of bounds.
                ASSERT_EQ(nxLastErrorCode(), NX_ERR_NONE) << what << ": " << lastError();
                // The return value is the file's index in the set: timestep 7 gives 7 / 5 = 1, the
                // third record of run^1.emb.
                EXPECT_EQ(k, t / 5) << what;
                EXPECT_EQ(count, item ? second : gridCells) << what;
                EXPECT_EQ(valuesAt(names[size_t(k)], offset, count), record(h.get(), item, t, count))
                    << what << ", item " << item << ", timestep " << t;
            }
    }
}

TEST(DataPlaces, RefusesWhatReadItemDataRefusesAndRecordsAFileLost) {
    tempDir dir;
    const int32_t recordLength = gridCells;
    const std::string name =
        dir.write("run.emb", setPart(gridFile(8, {{"c3", gridCells}}), 0, 3, recordLength).bytes());
    const std::string text = dir.write("series.text0d", std::string("time\tlevel\n"));
    handlePtr h(nxResultFileWrapper(name.c_str())), t(nxResultFileWrapper(text.c_str()));
    ASSERT_TRUE(h && t) << lastError();
    int64_t offset = 0;
    int32_t count = 0;
    struct Case {
        const char* what;
        void* h;
        int32_t item, timestep;
        int64_t* offset;
        int32_t* count;
        int32_t code;
    };
    // Each case spoils one argument of an otherwise valid call, so the code it gets can only come
    // from that argument. The file has one item and three timesteps, which makes item 1 and
    // timestep 3 the first ones out of range.
    const Case cases[] = {
        {"item", h.get(), 1, 0, &offset, &count, NX_ERR_OUT_OF_RANGE},
        {"timestep beyond", h.get(), 0, 3, &offset, &count, NX_ERR_OUT_OF_RANGE},
        {"negative timestep", h.get(), 0, -1, &offset, &count, NX_ERR_OUT_OF_RANGE},
        {"null offset", h.get(), 0, 0, nullptr, &count, NX_ERR_HANDLE_MISUSE},
        {"null count", h.get(), 0, 0, &offset, nullptr, NX_ERR_HANDLE_MISUSE},
        {"null handle", nullptr, 0, 0, &offset, &count, NX_ERR_HANDLE_MISUSE},
        {"text file", t.get(), 0, 0, &offset, &count, NX_ERR_UNSUPPORTED_FORMAT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(itemDataPlace(c.h, c.item, c.timestep, c.offset, c.count), -1) << c.what;
        EXPECT_EQ(nxLastErrorCode(), c.code) << c.what << ": " << lastError();
    }
    // A file cut after opening: the records it lost have no place, those it holds keep theirs.
    std::filesystem::resize_file(name, std::filesystem::file_size(name) - 4);
    // The cut takes the last float32 of timestep 2, so timesteps 0 and 1 are still whole. The 0
    // expected here is the index of the only file, not a mere success code.
    EXPECT_EQ(itemDataPlace(h.get(), 0, 1, &offset, &count), 0) << lastError();
    EXPECT_EQ(itemDataPlace(h.get(), 0, 2, &offset, &count), -1);
    EXPECT_EQ(nxLastErrorCode(), NX_ERR_DAMAGED_FILE);
    EXPECT_NE(lastError().find("Timestep 2 lies beyond the end of result file"), std::string::npos) << lastError();
}
