// Disk faults at the C boundary. A write that hits the file-size limit (set with
// setrlimit in a forked child, SIGXFSZ ignored, so the writes fail with EFBIG as
// on a full disk) fails with a message naming the file, and the file keeps, and
// counts, the complete records written before. Reads of files that shrink under
// an open handle fail with a message and read what is still there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "api/tests/host_fixtures.h"
#include "pyNexolt.h"

using namespace nexolt::hosttest;

namespace {

// Runs body in a child process and returns the text it reports.
std::string inChild(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string report = body();
        size_t done = 0;
        while (done < report.size()) {
            const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += "[child died with status " + std::to_string(status) + "]";
    return report;
}

// In the child: files may not grow beyond `bytes`; writes past it fail with EFBIG.
void limitFileSize(int64_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{rlim_t(bytes), rlim_t(bytes)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

int64_t sizeOf(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// Complete records the file counts, and whether each of them reads back exactly.
struct Readback {
    int32_t records = -1;
    bool exact = false;
    std::string error;
};

Readback readBack(const std::string& name, const GridMesh& g) {
    Readback r;
    handlePtr h(nxResultFileWrapper(name.c_str()));
    if (!h) return {-1, false, lastError()};
    r.records = totalTimesteps(h.get());
    r.exact = true;
    for (int32_t t = 0; t < r.records; ++t)
        for (int32_t item = 0; item < 3; ++item) {
            std::vector<double> v(size_t(g.lengths[size_t(item)]));
            if (readItemData(h.get(), item, t, v.data()) != 0) return {r.records, false, lastError()};
            for (int32_t k = 0; k < int32_t(v.size()); ++k)
                r.exact = r.exact && v[size_t(k)] == storedValue(t, item, k);
        }
    return r;
}

// Writes records [from, to) and reports the first failing call as "record t: message".
std::string writeRecords(void* h, const GridMesh& g, int32_t from, int32_t to) {
    for (int32_t t = from; t < to; ++t)
        if (!writeRecord(h, g, t)) return "record " + std::to_string(t) + ": " + lastError();
    return "";
}

}  // namespace

TEST(DiskFaults, BinaryWriterStopsWithTheFileNamedAndKeepsItsCompleteRecords) {
    TempDir dir("diskfaults");
    const GridMesh g(3, 2);
    const int64_t record = 4 * (g.cells() + g.h.nElems + 5);
    const std::string ref = dir.file("ref.emb");
    {
        handlePtr h(g.write(ref));
        ASSERT_TRUE(h) << lastError();
        ASSERT_EQ(writeNXDataClose(h.get()), 0);
    }
    const int64_t header = sizeOf(ref);
    const std::string tooLarge = "': File too large";

    struct Case {
        const char* what;
        std::function<std::string(const std::string& name)> child;
        std::function<std::string(const std::string& name)> expected;
        int32_t recordsLeft;  // complete records the set counts afterwards (-1: no file)
    };
    const Case cases[] = {
        {"header",
         [&](const std::string& name) {
             limitFileSize(header - 10);
             void* h = g.write(name);
             return h ? std::string("created") : lastError();
         },
         [&](const std::string& name) { return "Could not flush file '" + name + tooLarge; }, -1},
        {"record",
         [&](const std::string& name) {
             limitFileSize(header + 2 * record + 50);
             void* h = g.write(name);
             std::string r = writeRecords(h, g, 0, 5);
             const double v[5] = {};
             writeNXData(h, v, 5);  // refused: nothing more goes behind a failed write
             r += " | " + lastError();
             r += " | close " + std::to_string(writeNXDataClose(h)) + lastError();
             return r;
         },
         [&](const std::string& name) {
             return "record 2: Could not flush file '" + name + tooLarge + " | writeNXData: '" + name +
                    "' is closed; no more data can be written. | close 0";
         },
         2},
        {"continuation",
         [&](const std::string& name) {
             void* h = g.write(name);
             setMaxTimestepsPerFile(h, 2);
             std::string r = writeRecords(h, g, 0, 2);  // the base file is full, '^1' is started
             limitFileSize(header + 50);
             return r + writeRecords(h, g, 2, 4);
         },
         [&](const std::string& name) {
             return "record 2: Could not flush file '" + name.substr(0, name.size() - 4) + "^1.emb" + tooLarge;
         },
         2},
        {"close",
         [&](const std::string& name) {
             void* h = g.write(name);
             std::string r = writeRecords(h, g, 0, 2);
             const std::vector<double> salt(size_t(g.cells()), 1.0);
             writeNXData(h, salt.data(), g.cells());  // pending in the stream's buffer
             limitFileSize(header + 2 * record);
             const int32_t closed = writeNXDataClose(h);
             r += "close " + std::to_string(closed) + ": " + lastError();
             const int32_t again = writeNXDataClose(h);
             r += " | again " + std::to_string(again) + lastError();
             return r;
         },
         [&](const std::string& name) { return "close -1: Could not flush file '" + name + tooLarge + " | again 0"; },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = dir.file(std::string(c.what) + ".emb");
        const std::string report = inChild([&] { return c.child(name); });
        const std::string want = c.expected(name);
        EXPECT_EQ(report.substr(0, want.size()), want) << report;
        EXPECT_FALSE(fs::exists(name + ".part"));
        if (c.recordsLeft < 0) {
            EXPECT_FALSE(fs::exists(name));
            continue;
        }
        const Readback r = readBack(name, g);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.records, c.recordsLeft);
        EXPECT_TRUE(r.exact);
    }
}

TEST(DiskFaults, ContinuationFileThatCannotBeCreated) {
    TempDir dir("diskfaults");
    const GridMesh g(3, 2);
    const std::string name = dir.file("run.emb");
    handlePtr h(g.write(name));
    ASSERT_TRUE(h) << lastError();
    ASSERT_EQ(setMaxTimestepsPerFile(h.get(), 2), 2);
    fs::create_directory(dir.file("run^1.emb"));  // where the set would continue
    // The record that fills the base file succeeds; the next data call reports the failure.
    EXPECT_EQ(writeRecords(h.get(), g, 0, 3), "record 2: The set '" + name + "' could not be continued in '" +
                                                  dir.file("run^1.emb") +
                                                  "' after its 2 complete records: Could not create file '" +
                                                  dir.file("run^1.emb") + "': Is a directory");
    EXPECT_EQ(writeNXDataClose(h.get()), 0);
    const Readback r = readBack(name, g);
    EXPECT_EQ(r.records, 2);
    EXPECT_TRUE(r.exact);
}

TEST(DiskFaults, TextWritersNameTheFile) {
    TempDir dir("diskfaults");
    GridMesh g(3, 2);
    g.lengths = {g.cells(), g.cells(), g.cells()};  // an EMF record gives every item the same cells
    for (const char* ext : {"emt", "emf"}) {
        SCOPED_TRACE(ext);
        const std::string name = dir.file(std::string("run.") + ext);
        const std::string want = "Could not write file '" + name + "': File too large";
        // Too small for the header.
        EXPECT_EQ(inChild([&] {
                      limitFileSize(10);
                      void* h = g.write(name);
                      return h ? std::string("created") : lastError();
                  }),
                  want);
        // Room for the header and a little data: a later flush of the buffered text fails.
        EXPECT_EQ(inChild([&] {
                      limitFileSize(2000);
                      void* h = g.write(name);
                      if (!h) return "not created: " + lastError();
                      std::string r = writeRecords(h, g, 0, 200);
                      if (r.empty()) {
                          const int32_t closed = writeNXDataClose(h);
                          r = "close " + std::to_string(closed) + ": " + lastError();
                      }
                      return r.substr(r.find(": ") + 2);
                  }),
                  want);
    }
}

TEST(DiskFaults, ReadsOfFilesThatShrinkUnderAnOpenHandle) {
    TempDir dir("diskfaults");
    const GridMesh g(3, 2);
    const int64_t record = 4 * (g.cells() + g.h.nElems + 5);
    const std::string name = dir.file("run.emb");
    {
        handlePtr w(g.write(name));
        ASSERT_TRUE(w) << lastError();
        ASSERT_EQ(setMaxTimestepsPerFile(w.get(), 2), 2);
        ASSERT_EQ(writeRecords(w.get(), g, 0, 5), "");
        ASSERT_EQ(writeNXDataClose(w.get()), 0);
    }
    const int64_t header = sizeOf(name) - 2 * record;
    const std::string second = dir.file("run^1.emb"), last = dir.file("run^2.emb");
    handlePtr h(nxResultFileWrapper(name.c_str()));
    ASSERT_TRUE(h) << lastError();
    ASSERT_EQ(totalTimesteps(h.get()), 5);

    // Another process cuts the middle file of the set to one and a half records.
    ASSERT_EQ(inChild([&] { return std::to_string(::truncate(second.c_str(), header + record + record / 2)); }), "0");
    std::vector<double> level(static_cast<size_t>(g.h.nElems)), series(100);
    ASSERT_EQ(readItemData(h.get(), 1, 2, level.data()), 0) << lastError();
    EXPECT_EQ(level[3], storedValue(2, 1, 3));
    EXPECT_EQ(readItemData(h.get(), 1, 3, level.data()), -1);
    const std::string beyond = "Timestep 1 lies beyond the end of result file '" + second +
                               "', which holds 1 complete records (" + std::to_string(header + record + record / 2) +
                               " bytes).";
    EXPECT_EQ(lastError(), beyond);
    readTimeseries(h.get(), 1, 0, 0, series.data(), 0, -1);
    EXPECT_EQ(lastError(), beyond);
    readTimeSeriesProfile(h.get(), 0, 5, series.data(), 0, 5);  // element 5: the end of the record
    EXPECT_EQ(lastError(), beyond);
    // The records before and after the damage are still there.
    readTimeseries(h.get(), 1, 4, 0, series.data(), 0, 3);
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(series[2], storedValue(2, 1, 4));
    ASSERT_EQ(readItemData(h.get(), 1, 4, level.data()), 0) << lastError();

    // The last file loses its header: counting the set fails, and says which file.
    ASSERT_EQ(inChild([&] { return std::to_string(::truncate(last.c_str(), 30)); }), "0");
    EXPECT_EQ(totalTimesteps(h.get()), -1);
    EXPECT_NE(lastError().find(last), std::string::npos) << lastError();
    readTimeseries(h.get(), 1, 0, 0, series.data(), 0, -1);
    EXPECT_NE(lastError().find(last), std::string::npos) << lastError();

    // The base file emptied entirely.
    ASSERT_EQ(inChild([&] { return std::to_string(::truncate(name.c_str(), 0)); }), "0");
    EXPECT_EQ(readItemData(h.get(), 1, 0, level.data()), -1);
    EXPECT_EQ(lastError(), "Timestep 0 lies beyond the end of result file '" + name +
                               "', which holds 0 complete records (0 bytes).");
}
