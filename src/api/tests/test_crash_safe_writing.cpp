// A writer that dies at any moment leaves files that count exactly their
// complete records and read without error. The kill test forks a child that
// writes a set spanning many files, kills it with SIGKILL after a random delay
// and reads back every counted record of every file. The child reports each
// record it completed through a pipe, so the parent knows how many records at
// least must be there: all but the one in progress when it died.
//
// NEXOLT_KILL_RUNS and NEXOLT_KILL_SEED change the number of runs and the seed
// (tools/kill_test.sh makes a long run of it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "api/tests/host_fixtures.h"
#include "pyNexolt.h"

using namespace nexolt::hosttest;
using steadyClock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int defaultRuns = 20;  // a child runs about 150 times slower under ThreadSanitizer
#else
constexpr int defaultRuns = 200;
#endif
constexpr int32_t perFile = 3;
constexpr int32_t recordsPerRun = 91;  // 31 files: 30 full ones and one of a single record

std::string setFile(const std::string& base, int32_t n) {
    if (n == 0) return base;
    const size_t dot = base.rfind('.');
    return base.substr(0, dot) + "^" + std::to_string(n) + base.substr(dot);
}

int32_t countWord(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    int32_t n = -1;
    if (bytes.size() >= 48) std::memcpy(&n, bytes.data() + 44, 4);
    return n;
}

// The writing child: reports every completed record as its timestep number.
[[noreturn]] void writeSet(const GridMesh& g, const std::string& name, int reportFd) {
    void* h = g.write(name);
    if (!h || setMaxTimestepsPerFile(h, perFile) != perFile) ::_exit(2);
    for (int32_t t = 0; t < recordsPerRun; ++t) {
        if (!writeRecord(h, g, t)) ::_exit(3);
        if (::write(reportFd, &t, sizeof t) != sizeof t) ::_exit(4);
    }
    ::_exit(writeNXDataClose(h) == 0 ? 0 : 5);
}

struct RunResult {
    int32_t completed = 0;  // records the child reported complete
    int32_t counted = 0;    // records the files count
    bool exact = true;      // every counted record read back exactly, headers as written
    std::string error;
    bool inHeader = false;  // killed while a header was written: its file is not there yet
};

// Everything of the set that is there reads back as written.
RunResult check(const GridMesh& g, const std::string& name, int32_t completed) {
    RunResult r;
    r.completed = completed;
    auto fail = [&](const std::string& what) {
        r.exact = false;
        if (r.error.empty()) r.error = what;
    };
    int32_t files = 0;
    while (fs::is_regular_file(setFile(name, files))) ++files;
    for (int32_t n = 0; n < files; ++n) {
        const std::string file = setFile(name, n);
        handlePtr h(nxResultFileWrapper(file.c_str()));
        if (!h) {
            fail(file + ": " + lastError());
            return r;
        }
        headerInit* hdr = getHeaderInit(h.get());
        const int32_t records = hdr->nTimesteps;
        const int64_t start = hdr->startTime;
        delHeaderInit(hdr);
        if (start != g.h.startTime + int64_t(n) * perFile * int64_t(g.h.timestep)) fail(file + ": start time");
        if (records < 0 || records > perFile || (n < files - 1 && records != perFile))
            fail(file + " counts " + std::to_string(records) + " records");
        for (int32_t t = 0; t < records && r.exact; ++t)
            for (int32_t item = 0; item < 3; ++item) {
                std::vector<double> v(size_t(g.lengths[size_t(item)]));
                if (readItemData(h.get(), item, t, v.data()) != 0) {
                    fail(file + ": " + lastError());
                    break;
                }
                for (int32_t k = 0; k < int32_t(v.size()); ++k)
                    if (v[size_t(k)] != storedValue(n * perFile + t, item, k)) fail(file + ": a value differs");
            }
        r.counted += records;
    }
    if (files > 0 && r.exact) {  // the whole set, as one handle
        handlePtr h(nxResultFileWrapper(name.c_str()));
        if (!h || totalTimesteps(h.get()) != r.counted) fail("the set does not count its records: " + lastError());
        std::vector<double> series(size_t(std::max(r.counted, 1)));
        readTimeseries(h.get(), 1, 7, 0, series.data(), 0, -1);
        if (!lastError().empty()) fail("series: " + lastError());
        for (int32_t t = 0; t < r.counted; ++t)
            if (series[size_t(t)] != storedValue(t, 1, 7)) fail("series value differs");
    }
    return r;
}

// One child, killed `delay` after it was started (or let finish when delay is negative).
RunResult killedRun(const GridMesh& g, const std::string& name, std::chrono::nanoseconds delay,
                    steadyClock::duration* took = nullptr) {
    std::error_code ec;
    for (int32_t n = 0; n < recordsPerRun; ++n) {
        fs::remove(setFile(name, n), ec);
        fs::remove(setFile(name, n) + ".part", ec);
    }
    int fds[2];
    if (::pipe(fds) != 0) return {0, 0, false, "pipe"};
    const auto started = steadyClock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        writeSet(g, name, fds[1]);
    }
    ::close(fds[1]);
    if (delay.count() >= 0) {
        while (steadyClock::now() - started < delay) {
        }  // a spin: sleeps are too coarse for a run of a few milliseconds
        ::kill(pid, SIGKILL);
    }
    int32_t completed = 0, t = 0;
    for (ssize_t n; (n = ::read(fds[0], &t, sizeof t)) == sizeof t;) completed = t + 1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (took) *took = steadyClock::now() - started;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return {completed, 0, false, "the writer failed with " + std::to_string(WEXITSTATUS(status))};
    RunResult r = check(g, name, completed);
    for (int32_t n = 0; n < recordsPerRun; ++n) r.inHeader = r.inHeader || fs::exists(setFile(name, n) + ".part");
    return r;
}

int envOr(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

}  // namespace

TEST(CrashSafeWriting, CountWordFollowsEveryCompleteRecord) {
    TempDir dir("crashsafe");
    const GridMesh g(4, 3);
    const std::string name = dir.file("run.emb");
    // What a writer killed while starting its second file leaves; a new set clears it.
    for (const std::string& left : {name, name + ".part", setFile(name, 1) + ".part"}) std::ofstream(left) << "x";
    handlePtr h(g.write(name));
    ASSERT_TRUE(h) << lastError();
    EXPECT_FALSE(fs::exists(name + ".part"));
    EXPECT_FALSE(fs::exists(setFile(name, 1) + ".part"));
    ASSERT_EQ(setMaxTimestepsPerFile(h.get(), 2), 2);
    EXPECT_EQ(countWord(name), 0);
    const std::vector<double> salt(size_t(g.cells()), 1.0), level(size_t(g.h.nElems), 2.0), probe(5, 3.0);
    for (int32_t t = 0; t < 5; ++t) {
        ASSERT_EQ(writeNXData(h.get(), salt.data(), g.cells()), 0);
        ASSERT_EQ(writeNXData(h.get(), level.data(), g.h.nElems), 0);
        EXPECT_EQ(countWord(setFile(name, t / 2)), t % 2) << "an incomplete record is not counted";
        ASSERT_EQ(writeNXData(h.get(), probe.data(), 5), 0);
        EXPECT_EQ(countWord(setFile(name, t / 2)), t % 2 + 1) << "record " << t;
        // The next file of the set starts with its first record, counting none until it is complete.
        if (t % 2 == 1) {
            EXPECT_FALSE(fs::exists(setFile(name, t / 2 + 1)));
        }
    }
    ASSERT_EQ(writeNXDataClose(h.get()), 0);
    EXPECT_EQ(countWord(setFile(name, 2)), 1);
    EXPECT_FALSE(fs::exists(setFile(name, 3)));
}

TEST(CrashSafeWriting, WriterKilledAtRandomMomentsLosesNoCompleteRecord) {
    TempDir dir("crashsafe");
    const GridMesh g(4, 3);
    const std::string name = dir.file("run.emb");

    // Runs that are not killed show how long a whole run takes (the fastest of three).
    steadyClock::duration whole = std::chrono::hours(1);
    for (int k = 0; k < 3; ++k) {
        steadyClock::duration took{};
        const RunResult full = killedRun(g, name, std::chrono::nanoseconds(-1), &took);
        ASSERT_EQ(full.error, "");
        ASSERT_EQ(full.counted, recordsPerRun);
        whole = std::min(whole, took);
    }

    const int runs = envOr("NEXOLT_KILL_RUNS", defaultRuns);
    const unsigned seed = unsigned(envOr("NEXOLT_KILL_SEED", int(std::random_device{}() & 0x7fffffff)));
    RecordProperty("seed", int(seed));
    std::mt19937 random(seed);
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(whole) * 11 / 10;
    std::uniform_int_distribution<int64_t> delay(0, span.count());

    int lost = 0, overCounted = 0, noFile = 0, midway = 0, finished = 0, inHeader = 0;
    for (int run = 0; run < runs; ++run) {
        const RunResult r = killedRun(g, name, std::chrono::nanoseconds(delay(random)));
        ASSERT_EQ(r.error, "") << "run " << run << " (seed " << seed << ")";
        ASSERT_TRUE(r.exact);
        lost += r.counted < r.completed;
        overCounted += r.counted > r.completed + 1;
        inHeader += r.inHeader;
        (r.counted == 0 ? noFile : r.counted == recordsPerRun ? finished : midway)++;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(overCounted, 0);
    RecordProperty("runs", runs);
    RecordProperty("killedBeforeTheFirstRecord", noFile);
    RecordProperty("killedMidway", midway);
    RecordProperty("allRecordsWritten", finished);
    RecordProperty("killedInAHeader", inHeader);
    std::printf(
        "kill test: %d runs (seed %u, whole run %.2f ms): %d before the first record, %d midway, "
        "%d with all records, %d while a header was written; records lost: %d, over-counted: %d\n",
        runs, seed, std::chrono::duration<double, std::milli>(whole).count(), noFile, midway, finished, inHeader, lost,
        overCounted);
}
