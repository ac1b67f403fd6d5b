// Every read export on a set whose middle file is cut or rewritten under
// several reading threads, over and over: each call either returns the values
// of the file (as it was before, or as rewritten) or fails with a clear error,
// and the process lives. Each case runs in a child process, so that a read that
// faults (SIGBUS) shows as a dead child instead of ending the test runner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/tests/host_fixtures.h"
#include "pyNexolt.h"

using namespace nexolt::hosttest;

namespace {

constexpr int32_t perFile = 8, total = 24;  // run.emb, run^1.emb, run^2.emb
constexpr int readers = 4;

std::vector<char> bytesOf(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the set with the values of `salt` and returns the bytes of its middle file.
std::vector<char> writeSet(const GridMesh& g, const std::string& base, int32_t salt) {
    handlePtr w(g.write(base));
    if (!w || setMaxTimestepsPerFile(w.get(), perFile) != perFile) return {};
    for (int32_t t = 0; t < total; ++t)
        if (!writeRecord(w.get(), g, t, salt)) return {};
    if (writeNXDataClose(w.get()) != 0) return {};
    return bytesOf(fs::path(base).replace_filename("run^1.emb").string());
}

bool writeAt(const std::string& name, const std::vector<char>& bytes, size_t n, int flags) {
    const int fd = ::open(name.c_str(), O_WRONLY | flags);
    if (fd < 0) return false;
    const bool ok = ::pwrite(fd, bytes.data(), n, 0) == ssize_t(n);
    return ::close(fd) == 0 && ok;
}

// The middle file, the bytes it was written with, and those of the same set
// written with other values (the same header, so that no check notices them).
struct middleFile {
    std::string name;
    std::vector<char> original, other;
};

struct fault {
    const char* name;
    bool undone;         // undone and done again while the threads read; else done once
    bool readsMustFail;  // some reads cannot but fail
    std::function<bool(const middleFile&)> apply;
};

const fault faults[] = {
    {"cut to zero", true, true, [](const middleFile& f) { return ::truncate(f.name.c_str(), 0) == 0; }},
    {"cut to half", true, true,
     [](const middleFile& f) { return ::truncate(f.name.c_str(), off_t(f.original.size() / 2)) == 0; }},
    {"rewritten in place with other values", true, false,
     [](const middleFile& f) { return writeAt(f.name, f.other, f.other.size(), 0); }},
    {"rewritten shorter", true, true,
     [](const middleFile& f) { return writeAt(f.name, f.other, f.other.size() * 2 / 3, O_TRUNC); }},
    {"replaced by a rename", false, true,
     [](const middleFile& f) {
         const std::string next = f.name + ".new";
         std::ofstream(next, std::ios::binary).write(f.other.data(), std::streamsize(f.other.size()));
         return ::rename(next.c_str(), f.name.c_str()) == 0;
     }},
};

// One reading thread's calls and what they found.
struct reader {
    reader(const GridMesh& mesh, void* handle, std::string files, unsigned seed)
        : g(mesh), h(handle), folder(std::move(files)), rng(seed) {}
    const GridMesh& g;
    void* h;
    std::string folder;  // every message of a failure names a file in it
    std::mt19937 rng;
    std::vector<double> out;
    int ok = 0, failed = 0;
    std::vector<std::string> wrong;

    int32_t pick(int32_t n) { return std::uniform_int_distribution<int32_t>(0, n - 1)(rng); }
    static bool stored(double v, int32_t t, int32_t item, int32_t k) {
        return v == storedValue(t, item, k, 0) || v == storedValue(t, item, k, 1);
    }
    // After a call: a clear failure, or values of which check(i) says whether value i is right.
    template <class Check>
    void judge(const char* path, size_t n, Check&& check) {
        if (nxLastErrorCode() != NX_ERR_NONE) {
            const int32_t code = nxLastErrorCode();
            const std::string text = lastError();
            if ((code == NX_ERR_DAMAGED_FILE || code == NX_ERR_IO) && text.find(folder) != std::string::npos)
                ++failed;
            else
                wrong.push_back(std::string(path) + " failed unclearly (" + std::to_string(code) + "): " + text);
            return;
        }
        for (size_t i = 0; i < n; ++i)
            if (!check(i)) {
                wrong.push_back(std::string(path) + ": value " + std::to_string(i) + " is " + std::to_string(out[i]));
                return;
            }
        ++ok;
    }
    void readOnce(int path);
};

constexpr int paths = 12;

void reader::readOnce(int path) {
    const int32_t nElems = g.h.nElems, t = pick(total), e = pick(nElems);
    out.resize(size_t(total) * size_t(g.cells()));
    switch (path) {
        case 0: {
            const int32_t item = pick(3);
            readItemData(h, item, t, out.data());
            return judge("readItemData", size_t(g.lengths[size_t(item)]),
                         [&](size_t i) { return stored(out[i], t, item, int32_t(i)); });
        }
        case 1: {
            const int32_t elems[3] = {e, (e + 7) % nElems, (e + 91) % nElems};
            readItemDataElems(h, 0, t, elems, 3, out.data());
            return judge("readItemDataElems", 9,
                         [&](size_t i) { return stored(out[i], t, 0, 3 * elems[i / 3] + int32_t(i % 3)); });
        }
        case 2:
            readTimeseries(h, 0, e, 1, out.data(), 0, total);
            return judge("readTimeseries (a cell)", total,
                         [&](size_t i) { return stored(out[i], int32_t(i), 0, 3 * e + 1); });
        case 3:
            readTimeseries(h, 0, e, NX_SURFACE_LAYER, out.data(), 0, total);
            return judge("readTimeseries (surface)", total,
                         [&](size_t i) { return stored(out[i], int32_t(i), 0, 3 * e + 2); });
        case 4:
            readTimeseries(h, 1, e, NX_SURFACE_LAYER, out.data(), 0, total);
            return judge("readTimeseries (2-D)", total, [&](size_t i) { return stored(out[i], int32_t(i), 1, e); });
        case 5:
            readTimeSeriesProfile(h, 0, e, out.data(), 0, total);
            return judge("readTimeSeriesProfile", 3 * size_t(total),
                         [&](size_t i) { return stored(out[i], int32_t(i / 3), 0, 3 * e + int32_t(i % 3)); });
        case 6:
            readLayer(h, 0, t, 1, out.data());
            return judge("readLayer", size_t(nElems),
                         [&](size_t i) { return stored(out[i], t, 0, 3 * int32_t(i) + 1); });
        case 7:
            readProfile(h, 0, t, e, out.data());
            return judge("readProfile", 3, [&](size_t i) { return stored(out[i], t, 0, 3 * e + int32_t(i)); });
        case 8:
            readItemBlock(h, 1, 0, total, 0, out.data());
            return judge("readItemBlock", size_t(total) * size_t(nElems), [&](size_t i) {
                return stored(out[i], int32_t(i / size_t(nElems)), 1, int32_t(i % size_t(nElems)));
            });
        case 9:
            readItemBlockRange(h, 0, 0, total, 3 * e, 3 * e + 3, 0, out.data());
            return judge("readItemBlockRange", 3 * size_t(total),
                         [&](size_t i) { return stored(out[i], int32_t(i / 3), 0, 3 * e + int32_t(i % 3)); });
        case 10:
            readDepthAverage(h, 0, t, -1, out.data());
            return judge("readDepthAverage", size_t(nElems), [&](size_t i) {
                // a mean of the column's cells, each of them as written or as rewritten
                double low = storedValue(t, 0, 3 * int32_t(i), 0), high = low;
                for (int32_t k = 0; k < 3; ++k)
                    for (int32_t salt = 0; salt < 2; ++salt) {
                        low = std::min(low, storedValue(t, 0, 3 * int32_t(i) + k, salt));
                        high = std::max(high, storedValue(t, 0, 3 * int32_t(i) + k, salt));
                    }
                return out[i] >= low && out[i] <= high;
            });
        default:
            std::fill(out.begin(), out.end(), 0.0);  // the sums start at 0
            accumulateRecord(h, 0, t, nullptr, out.data(), nullptr, nullptr, nullptr, nullptr);
            return judge("accumulateRecord", size_t(g.cells()),
                         [&](size_t i) { return stored(out[i], t, 0, int32_t(i)); });
    }
}

// The child's work: readers over the set while the middle file suffers the
// fault; returns the exit status (0: every call right or clearly failed).
int readWhileChanging(const GridMesh& g, const std::string& base, const middleFile& f, const fault& c) {
    handlePtr h(nxResultFileWrapper(base.c_str()));
    if (!h || totalTimesteps(h.get()) != total) return 90;
    std::atomic<bool> stop{false};
    std::vector<reader> rs;
    for (int k = 0; k < readers; ++k) rs.emplace_back(g, h.get(), fs::path(base).parent_path().string(), unsigned(k));
    {
        std::vector<std::jthread> threads;
        const struct stopper {
            std::atomic<bool>& stop;
            ~stopper() { stop = true; }  // before the threads are joined, however this block is left
        } stopAtEnd{stop};
        for (reader& r : rs)
            threads.emplace_back([&r, &stop] {
                for (int i = 0; !stop; ++i) r.readOnce(i % paths);
            });
        std::mt19937 rng(7);
        const auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 1500)); };
        for (int round = 0; round < (c.undone ? 60 : 1); ++round) {
            pause();
            if (!c.apply(f)) return 91;
            pause();
            if (c.undone && !writeAt(f.name, f.original, f.original.size(), 0)) return 92;
        }
        if (c.undone && !c.apply(f)) return 93;  // the reads after the last fault
        pause();
    }
    reader last(g, h.get(), rs[0].folder, 99);
    for (int p = 0; p < paths; ++p) last.readOnce(p);
    rs.push_back(std::move(last));
    int ok = 0, failed = 0;
    size_t wrong = 0;
    for (const reader& r : rs) {
        ok += r.ok;
        failed += r.failed;
        wrong += r.wrong.size();
        for (size_t i = 0; i < std::min<size_t>(r.wrong.size(), 3); ++i)
            std::fprintf(stderr, "%s: %s\n", c.name, r.wrong[i].c_str());
    }
    std::fprintf(stderr, "%s: %d calls right, %d failed clearly, %zu wrong\n", c.name, ok, failed, wrong);
    if (wrong > 0) return 1;
    return ok > 0 && (failed > 0 || !c.readsMustFail) ? 0 : 2;
}

}  // namespace

TEST(ChangingFiles, EveryReadOfAFileCutOrRewrittenUnderThreadsFailsClearlyOrReadsTheFile) {
    // Records of 6405 values (25.6 KB) are gathered value by value; those of
    // 261 values (1 KB) are read a span of records at a time.
    for (const int32_t side : {40, 8}) {
        const GridMesh g(side, side);
        for (const fault& c : faults) {
            SCOPED_TRACE(std::to_string(side) + " x " + std::to_string(side) + " elements, " + c.name);
            TempDir dir("changing");
            fs::create_directories(dir.path / "other");
            const std::string base = dir.file("run.emb");
            const middleFile f{dir.file("run^1.emb"), writeSet(g, base, 0),
                               writeSet(g, (dir.path / "other" / "run.emb").string(), 1)};
            ASSERT_FALSE(f.original.empty() || f.other.size() != f.original.size()) << lastError();
            const pid_t pid = ::fork();
            if (pid == 0) ::_exit(readWhileChanging(g, base, f, c));
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status)) << "the reading process died of signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), 0) << "see the reading process's lines above";
        }
    }
}
