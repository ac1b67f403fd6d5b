// Following a set while it is written: nxResultFileRefresh takes each record
// once it is complete and each continuation file once it continues the set,
// while other threads read the handle; a file replaced, rewritten or cut under
// the handle is reported, never read as growth. Built with -DNEXOLT_TSAN=ON
// (make test-tsan) the concurrent case shows that a refresh and the reads
// touch no memory unguarded.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/tests/host_fixtures.h"
#include "pyNexolt.h"

using namespace nexolt::hosttest;

namespace {

constexpr int32_t perFile = 3;

int32_t baseCount(void* h) {
    headerInit* hdr = getHeaderInit(h);
    const int32_t n = hdr ? hdr->nTimesteps : -1;
    delHeaderInit(hdr);
    return n;
}

// True when every value of record t reads as written.
bool recordReadsBack(void* h, const GridMesh& g, int32_t t) {
    for (int32_t item = 0; item < int32_t(g.lengths.size()); ++item) {
        std::vector<double> v(size_t(g.lengths[size_t(item)]));
        readItemData(h, item, t, v.data());
        if (nxLastErrorCode() != NX_ERR_NONE) return false;
        for (int32_t k = 0; k < int32_t(v.size()); ++k)
            if (v[size_t(k)] != storedValue(t, item, k)) return false;
    }
    return true;
}

// Writes `records` records of g into `name`, perFile to a file.
void writeSet(const GridMesh& g, const std::string& name, int32_t records) {
    handlePtr w(g.write(name));
    ASSERT_TRUE(w) << lastError();
    ASSERT_EQ(setMaxTimestepsPerFile(w.get(), perFile), perFile) << lastError();
    for (int32_t t = 0; t < records; ++t) ASSERT_TRUE(writeRecord(w.get(), g, t)) << lastError();
    writeNXDataClose(w.get());
}

// Puts `from` under the name `to` in one step, as a writer publishes a file.
void publishCopy(const std::string& from, const std::string& to) {
    fs::copy_file(from, to + ".tmp", fs::copy_options::overwrite_existing);
    fs::rename(to + ".tmp", to);
}

}  // namespace

TEST(FollowSets, EveryCompleteRecordOnceInOrderIntoContinuationFiles) {
    TempDir dir("follow");
    const GridMesh g(5, 4);
    const std::string name = dir.file("run.emb");
    handlePtr w(g.write(name));
    ASSERT_TRUE(w) << lastError();
    ASSERT_EQ(setMaxTimestepsPerFile(w.get(), perFile), perFile);
    handlePtr r(nxResultFileOpen(name.c_str(), NX_OPEN_STRICT));
    ASSERT_TRUE(r) << lastError();
    EXPECT_EQ(totalTimesteps(r.get()), 0);

    constexpr int32_t records = 8;  // run.emb and run^1.emb full, run^2.emb with 2
    std::vector<double> values;
    for (int32_t t = 0; t < records; ++t) {
        for (int32_t item = 0; item < int32_t(g.lengths.size()); ++item) {
            values.resize(size_t(g.lengths[size_t(item)]));
            for (int32_t k = 0; k < int32_t(values.size()); ++k) values[size_t(k)] = storedValue(t, item, k);
            ASSERT_EQ(writeNXData(w.get(), values.data(), int32_t(values.size())), 0) << lastError();
            const bool complete = item + 1 == int32_t(g.lengths.size());
            // A record counts only once its last item is written.
            ASSERT_EQ(nxResultFileRefresh(r.get()), complete ? t + 1 : t)
                << "record " << t << " item " << item << ": " << lastError();
        }
        EXPECT_EQ(totalTimesteps(r.get()), t + 1);
        EXPECT_EQ(baseCount(r.get()), std::min(t + 1, perFile)) << "the base file sets the records per file";
        EXPECT_TRUE(recordReadsBack(r.get(), g, t)) << "record " << t << ": " << lastError();
    }
    for (int32_t t = 0; t < records; ++t) EXPECT_TRUE(recordReadsBack(r.get(), g, t)) << t;
    std::vector<double> series(records);
    readTimeseries(r.get(), 1, 2, NX_SURFACE_LAYER, series.data(), 0, -1);
    ASSERT_EQ(nxLastErrorCode(), NX_ERR_NONE) << lastError();
    for (int32_t t = 0; t < records; ++t) EXPECT_EQ(series[size_t(t)], storedValue(t, 1, 2));
    writeNXDataClose(w.get());
    EXPECT_EQ(nxResultFileRefresh(r.get()), records);
    EXPECT_EQ(nxResultFileWarnings(r.get()), nullptr);
}

TEST(FollowSets, ContinuationFilesThatAppearAreCheckedAsAtOpening) {
    TempDir dir("follow");
    const GridMesh g(4, 3);
    writeSet(g, dir.file("src.emb"), 3 * perFile);
    GridMesh later = g;
    later.h.startTime += 86400;  // a set of another run: its files do not continue ours
    writeSet(later, dir.file("other.emb"), 2 * perFile);
    const std::string name = dir.file("run.emb");
    publishCopy(dir.file("src.emb"), name);
    publishCopy(dir.file("other^1.emb"), dir.file("run^1.emb"));

    handlePtr r(nxResultFileOpen(name.c_str(), 0));
    ASSERT_TRUE(r) << lastError();
    EXPECT_EQ(totalTimesteps(r.get()), perFile);
    const char* before = nxResultFileWarnings(r.get());
    ASSERT_NE(before, nullptr);
    const std::string beforeText = before;
    EXPECT_NE(beforeText.find("does not continue the set"), std::string::npos) << beforeText;
    EXPECT_EQ(nxResultFileRefresh(r.get()), perFile) << lastError();

    publishCopy(dir.file("src^1.emb"), dir.file("run^1.emb"));
    EXPECT_EQ(nxResultFileRefresh(r.get()), 2 * perFile) << lastError();
    EXPECT_EQ(nxResultFileWarnings(r.get()), nullptr);
    EXPECT_EQ(before, beforeText) << "a warnings text handed out stays valid";
    publishCopy(dir.file("src^2.emb"), dir.file("run^2.emb"));
    EXPECT_EQ(nxResultFileRefresh(r.get()), 3 * perFile) << lastError();
    for (int32_t t = 0; t < 3 * perFile; ++t) EXPECT_TRUE(recordReadsBack(r.get(), g, t)) << t;

    // Strictly opened, a file that does not continue the set fails the refresh
    // and leaves the handle as it was.
    publishCopy(dir.file("other.emb"), dir.file("run^3.emb"));
    handlePtr strict(nxResultFileOpen(dir.file("src.emb").c_str(), NX_OPEN_STRICT));
    publishCopy(dir.file("other.emb"), dir.file("src^3.emb"));
    EXPECT_EQ(nxResultFileRefresh(strict.get()), -1);
    EXPECT_EQ(nxLastErrorCode(), NX_ERR_DAMAGED_FILE) << lastError();
    EXPECT_EQ(totalTimesteps(strict.get()), 3 * perFile);
    EXPECT_EQ(nxResultFileRefresh(r.get()), 3 * perFile) << "leniently the set ends before it";
}

TEST(FollowSets, FilesReplacedRewrittenOrCutAreReportedNotTakenAsGrowth) {
    TempDir dir("follow");
    const GridMesh g(4, 3);
    writeSet(g, dir.file("longer.emb"), 3 * perFile);
    GridMesh shifted = g;
    shifted.h.startTime += 3600;
    struct Case {
        const char* what;
        std::function<void(const std::string& run)> change;
        int errnum;
    };
    const std::vector<Case> cases = {
        {"base file replaced by a longer one",
         [&](const std::string& run) { publishCopy(dir.file("longer.emb"), run); }, ESTALE},
        {"last file replaced by a longer one",
         [&](const std::string&) { publishCopy(dir.file("longer^2.emb"), dir.file("run^2.emb")); }, ESTALE},
        {"last file cut below its counted record",
         [&](const std::string&) { fs::resize_file(dir.file("run^2.emb"), fs::file_size(dir.file("run^2.emb")) - 4); },
         ESTALE},
        {"a full file rewritten in place with another start time",
         [&](const std::string&) {
             std::fstream f(dir.file("run^1.emb"), std::ios::in | std::ios::out | std::ios::binary);
             const int64_t start = 0;
             f.seekp(32);
             f.write(reinterpret_cast<const char*>(&start), sizeof start);
         },
         ESTALE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string run = dir.file("run.emb");
        writeSet(g, run, 2 * perFile + 1);
        handlePtr r(nxResultFileOpen(run.c_str(), NX_OPEN_EXISTING));
        ASSERT_TRUE(r) << lastError();
        ASSERT_EQ(nxResultFileRefresh(r.get()), 2 * perFile + 1) << lastError();
        c.change(run);
        EXPECT_EQ(nxResultFileRefresh(r.get()), -1);
        EXPECT_EQ(nxLastErrorCode(), NX_ERR_IO) << lastError();
        EXPECT_EQ(nxLastErrno(), c.errnum) << lastError();
        EXPECT_EQ(nxResultFileRefresh(r.get()), -1) << "reported again, never accepted later";
        r.reset();
        for (int k = 0; k < 4; ++k) fs::remove(dir.file(k ? "run^" + std::to_string(k) + ".emb" : "run.emb"));
    }
}

TEST(FollowSets, RefreshWhileOtherThreadsReadKeepsEveryReadWhole) {
    TempDir dir("follow");
    const GridMesh g(6, 5);
    const std::string name = dir.file("run.emb");
    handlePtr w(g.write(name));
    ASSERT_TRUE(w) << lastError();
    ASSERT_EQ(setMaxTimestepsPerFile(w.get(), perFile), perFile);
    handlePtr r(nxResultFileOpen(name.c_str(), 0));
    ASSERT_TRUE(r) << lastError();

    constexpr int32_t records = 14;
    std::atomic<int32_t> seen{0};
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int k = 0; k < 4; ++k)
        readers.emplace_back([&, k] {
            std::vector<double> series(records);
            for (int32_t round = 0; !done.load() || round < 3; ++round) {
                const int32_t n = seen.load();
                if (n == 0) continue;
                const int32_t t = (round * 7 + k) % n;
                if (!recordReadsBack(r.get(), g, t)) ++faults;
                // Every timestep counted so far, across the files of the set.
                const int32_t total = k == 0 ? nxResultFileRefresh(r.get()) : totalTimesteps(r.get());
                if (total < n) ++faults;  // one reader refreshes too, at the same time as the main thread
                readTimeseries(r.get(), 0, k, 1, series.data(), 0, n);
                if (nxLastErrorCode() != NX_ERR_NONE) ++faults;
                for (int32_t s = 0; s < n; ++s)
                    if (series[size_t(s)] != storedValue(s, 0, 3 * k + 1)) ++faults;
            }
        });
    for (int32_t t = 0; t < records; ++t) {
        ASSERT_TRUE(writeRecord(w.get(), g, t)) << lastError();
        const int32_t n = nxResultFileRefresh(r.get());
        ASSERT_EQ(n, t + 1) << lastError();
        seen.store(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(faults.load(), 0);
}

TEST(FollowSets, ARefreshRacingTheWriterAcrossFileEndsNeverSeesAFalseEnd) {
    // A refresh that counted a file's records before the writer completed it,
    // and then found the next file, would read the set as ending early (a
    // strict handle would fail). Many refreshes against a writer that does not pause.
    TempDir dir("follow");
    const GridMesh g(3, 2);
    const std::string name = dir.file("run.emb");
    handlePtr w(g.write(name));
    ASSERT_TRUE(w) << lastError();
    ASSERT_EQ(setMaxTimestepsPerFile(w.get(), 2), 2);
    handlePtr r(nxResultFileOpen(name.c_str(), NX_OPEN_STRICT));
    ASSERT_TRUE(r) << lastError();
    constexpr int32_t records = 40;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (int32_t t = 0; t < records; ++t) writeRecord(w.get(), g, t);
        writeNXDataClose(w.get());
        written.store(true);
    });
    int32_t last = 0;
    std::string failures;
    for (bool done = false; !done;) {
        done = written.load();
        const int32_t n = nxResultFileRefresh(r.get());
        if (n < last)
            failures +=
                "refresh gave " + std::to_string(n) + " after " + std::to_string(last) + ": " + lastError() + "\n";
        last = std::max(last, n);
    }
    writer.join();
    EXPECT_EQ(failures, "");
    EXPECT_EQ(last, records);
    EXPECT_EQ(nxResultFileWarnings(r.get()), nullptr);
    for (int32_t t = 0; t < records; ++t) EXPECT_TRUE(recordReadsBack(r.get(), g, t)) << t;
}
