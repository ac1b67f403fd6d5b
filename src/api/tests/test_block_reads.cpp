// Blocks of timesteps over the files of a set, whole records and parts of
// records, as a host reads them, on one thread and on several.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "api/tests/abi_helpers.h"
#include "pyNexolt.h"
#include "result/tests/binary_builder.h"

using namespace nexolt;
using namespace nexolt::testing;
using nexolt::abitest::handlePtr;
using nexolt::abitest::lastError;

namespace {

constexpr int32_t wide = 1 << 16;                   // item "wide": large enough for blocks read on threads
constexpr int32_t recordLength = gridCells + wide;  // "c3" per cell, then "wide"
constexpr int32_t perFile = 10, total = 24;         // files of 10, 10 and 4 timesteps

// run.emb, run^1.emb, run^2.emb: counting records (value k of timestep t is t * 1000 + k).
struct wideSet {
    tempDir dir;
    std::vector<std::string> names;
    handlePtr h;
    wideSet() {
        const char* files[] = {"run.emb", "run^1.emb", "run^2.emb"};
        for (int32_t k = 0; k < 3; ++k) {
            testFile f = setPart(gridFile(8, {{"c3", gridCells}, {"wide", wide}}), perFile * k,
                                 std::min(perFile, total - perFile * k), recordLength);
            names.push_back(dir.write(files[k], f.bytes()));
        }
        h.reset(nxResultFileWrapper(names[0].c_str()));
    }
};

// The values written at the value numbers [v0, v1) of item "wide" over [t0, t1).
std::vector<double> expected(int32_t t0, int32_t t1, int32_t v0, int32_t v1) {
    std::vector<double> v;
    for (int32_t t = t0; t < t1; ++t)
        for (int32_t k = v0; k < v1; ++k) v.push_back(double(countingValue(t, gridCells + k)));
    return v;
}

struct threadsReset {
    ~threadsReset() { setThreads(0); }
};

std::string failureOf(const std::function<int32_t()>& call) {
    EXPECT_EQ(call(), -1);
    return lastError();
}

}  // namespace

TEST(BlockReads, WholeAndPartialRecordsOverTheSetOnOneAndManyThreads) {
    wideSet s;
    ASSERT_TRUE(s.h) << lastError();
    threadsReset reset;
    struct Case {
        int32_t t0, t1, v0, v1;
    };
    const Case cases[] = {
        {0, total, 0, wide},       // every file, on threads
        {5, 23, 100, wide - 100},  // from inside the first file to inside the last, on threads
        {9, 11, 0, wide},          // across one file boundary
        {23, 24, wide - 1, wide},  // the last value of the last timestep
        {3, 20, 5, 6},             // one value: a series
        {0, total, 17, 17},        // no values
        {12, 12, 0, wide},         // no timesteps
    };
    for (int threads : {1, 2, 3, 8}) {
        setThreads(threads);
        for (const Case& c : cases) {
            const std::string what = "threads " + std::to_string(threads) + ", timesteps " + std::to_string(c.t0) +
                                     ".." + std::to_string(c.t1) + ", values " + std::to_string(c.v0) + ".." +
                                     std::to_string(c.v1);
            const std::vector<double> want = expected(c.t0, c.t1, c.v0, c.v1);
            std::vector<double> got(want.size() + 1, -7);  // one more: nothing is written past the block
            EXPECT_EQ(readItemBlockRange(s.h.get(), 1, c.t0, c.t1, c.v0, c.v1, 0, got.data()), c.t1 - c.t0) << what;
            EXPECT_EQ(lastError(), "") << what;
            EXPECT_EQ(got.back(), -7) << what;
            got.pop_back();
            EXPECT_EQ(got, want) << what;
            if (c.v0 != 0 || c.v1 != wide) continue;
            std::vector<double> whole(want.size());
            EXPECT_EQ(readItemBlock(s.h.get(), 1, c.t0, c.t1, 0, whole.data()), c.t1 - c.t0) << what;
            EXPECT_EQ(whole, want) << what;
        }
    }
    // The cells of a 3-D item, and the marker as NaN as readItemBlock gives it.
    std::vector<double> cells(size_t(3 * 4)), record(size_t(3 * gridCells));
    EXPECT_EQ(readItemBlockRange(s.h.get(), 0, 9, 12, 3, 7, NX_READ_MISSING_AS_NAN, cells.data()), 3);
    EXPECT_EQ(readItemBlock(s.h.get(), 0, 9, 12, NX_READ_MISSING_AS_NAN, record.data()), 3);
    for (size_t t = 0; t < 3; ++t)
        for (size_t k = 0; k < 4; ++k) EXPECT_EQ(cells[t * 4 + k], record[t * gridCells + 3 + k]) << t << " " << k;
}

TEST(BlockReads, RangesOutsideTheItemOrTheSetAreRefused) {
    wideSet s;
    ASSERT_TRUE(s.h) << lastError();
    std::vector<double> out(size_t(total) * wide);
    void* h = s.h.get();
    struct Case {
        const char* what;
        int32_t item, t0, t1, v0, v1, flags;
        double* out;
        std::string message;
    };
    const Case cases[] = {
        {"negative first value", 1, 0, 2, -1, 3, 0, out.data(),
         "readItemBlockRange: the values -1 to 3 are no range of the 65536 values of item 1 (the end is exclusive)."},
        {"past the record", 0, 0, 2, 0, gridCells + 1, 0, out.data(),
         "readItemBlockRange: the values 0 to 10 are no range of the 9 values of item 0 (the end is exclusive)."},
        {"reversed values", 1, 0, 2, 5, 4, 0, out.data(),
         "readItemBlockRange: the values 5 to 4 are no range of the 65536 values of item 1 (the end is exclusive)."},
        {"reversed timesteps", 1, 3, 2, 0, 1, 0, out.data(),
         "readItemBlockRange: the timesteps 3 to 2 are no range (the end is exclusive)."},
        {"beyond the set", 1, 20, 25, 0, 1, 0, out.data(),
         "Not that many timesteps in file (" + s.names[0] + "). fileNo=2, timestep=4"},
        {"null output", 1, 0, 2, 0, 1, 0, nullptr, "readItemBlockRange: the output array is NULL."},
        {"flags", 1, 0, 2, 0, 1, 2, out.data(), "readItemBlockRange: unknown flags 2."},
        {"item", 2, 0, 1, 0, 1, 0, out.data(),
         "nxResultFile::readItemData item 2 does not exist; the file has 2 items."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf([&] { return readItemBlockRange(h, c.item, c.t0, c.t1, c.v0, c.v1, c.flags, c.out); }),
                  c.message)
            << c.what;
        EXPECT_EQ(nxLastErrorCode(), c.what == std::string("null output") ? NX_ERR_HANDLE_MISUSE : NX_ERR_OUT_OF_RANGE)
            << c.what;
    }
    EXPECT_EQ(readItemBlockRange(h, 1, 4, 9, 6, 6, 0, nullptr), 5);  // an empty block needs no array
    EXPECT_EQ(lastError(), "");
}

// Files cut or replaced after the set was opened: the read fails with the
// message of its first failing timestep, whatever the number of threads.
TEST(BlockReads, FilesChangedAfterOpeningFailAtTheFirstTimestepTheyLack) {
    threadsReset reset;
    const auto failure = [](void* h, int32_t t0, int32_t v0) {
        std::vector<double> out(size_t(total) * wide);
        std::string first;
        for (int threads : {1, 2, 8}) {
            setThreads(threads);
            const std::string m =
                failureOf([&] { return readItemBlockRange(h, 1, t0, total, v0, wide, 0, out.data()); });
            if (threads == 1) first = m;
            EXPECT_EQ(m, first) << "threads " << threads;
        }
        return first;
    };
    {
        wideSet s;
        ASSERT_TRUE(s.h) << lastError();
        const uintmax_t size = std::filesystem::file_size(s.names[2]);
        std::filesystem::resize_file(s.names[2], size - 4 * uintmax_t(recordLength) * 2 - 8);  // 1.x of 4 records
        EXPECT_EQ(failure(s.h.get(), 0, 0), "Timestep 1 lies beyond the end of result file '" + s.names[2] +
                                                "', which holds 1 complete records (" +
                                                std::to_string(size - 4 * uintmax_t(recordLength) * 2 - 8) +
                                                " bytes).");
        // What the file still holds reads as before: the first values of timestep 21, not its last.
        std::vector<double> v(size_t(2));
        EXPECT_EQ(readItemBlockRange(s.h.get(), 1, 20, 22, 0, 1, 0, v.data()), 2) << lastError();
        EXPECT_EQ(v, expected(20, 22, 0, 1));
        EXPECT_EQ(readItemBlockRange(s.h.get(), 1, 20, 22, wide - 1, wide, 0, v.data()), -1);

        // The middle file replaced under its name: its timesteps fail first.
        const testFile other = setPart(gridFile(8, {{"c3", gridCells}, {"wide", wide}}), 10, perFile, recordLength);
        const std::string fresh = s.dir.write("fresh.emb", other.bytes());
        std::filesystem::rename(fresh, s.names[1]);
        EXPECT_EQ(failure(s.h.get(), 0, 0),
                  "Result file '" + s.names[1] + "' was removed or replaced after it was opened; open it again.");
        EXPECT_EQ(nxLastErrorCode(), NX_ERR_IO);
        std::vector<double> first(size_t(perFile) * wide);
        EXPECT_EQ(readItemBlock(s.h.get(), 1, 0, perFile, 0, first.data()), perFile) << lastError();
        EXPECT_EQ(first, expected(0, perFile, 0, wide));
    }
    {
        // A set copied and renamed reads as the original, and as its own set.
        wideSet s;
        tempDir elsewhere;
        const char* names[] = {"copy.emb", "copy^1.emb", "copy^2.emb"};
        for (size_t k = 0; k < 3; ++k) std::filesystem::copy_file(s.names[k], elsewhere.file(names[k]));
        handlePtr h(nxResultFileWrapper(elsewhere.file(names[0]).c_str()));
        ASSERT_TRUE(h) << lastError();
        setThreads(8);
        std::vector<double> out(size_t(total) * wide);
        EXPECT_EQ(readItemBlock(h.get(), 1, 0, total, 0, out.data()), total) << lastError();
        EXPECT_EQ(out, expected(0, total, 0, wide));
        std::filesystem::remove(elsewhere.file(names[2]));  // removed after opening: the handle still holds it
        EXPECT_EQ(failure(h.get(), 5, 0), "Result file '" + elsewhere.file(names[2]) +
                                              "' was removed or replaced after it was opened; open it again.");
    }
}

// Several host threads reading blocks of one handle at once, each block itself
// read on threads, give what one thread reads alone.
TEST(BlockReads, HostThreadsSharingAHandleMatchASerialRead) {
    wideSet s;
    ASSERT_TRUE(s.h) << lastError();
    threadsReset reset;
    setThreads(4);
    constexpr int sharing = 6;
    std::vector<std::vector<double>> got(sharing);
    std::vector<std::string> errors(sharing);
    std::latch start(sharing);
    {
        std::vector<std::jthread> pool;
        for (int i = 0; i < sharing; ++i)
            pool.emplace_back([&, i] {
                const int32_t v0 = 64 * i, t0 = i;
                got[size_t(i)].resize(size_t(total - t0) * size_t(wide - v0));
                start.arrive_and_wait();
                for (int round = 0; round < 3; ++round)
                    if (readItemBlockRange(s.h.get(), 1, t0, total, v0, wide, 0, got[size_t(i)].data()) < 0)
                        errors[size_t(i)] = lastError();
            });
    }
    for (int i = 0; i < sharing; ++i) {
        EXPECT_EQ(errors[size_t(i)], "") << i;
        EXPECT_EQ(got[size_t(i)], expected(i, total, 64 * i, wide)) << i;
    }
}
