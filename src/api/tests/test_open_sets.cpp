// A new set must not be written over a set the process has open: the names a
// host may use for the same files (the name itself, a relative or roundabout
// spelling, a hard or symbolic link, a continuation file's name) are all
// refused before anything is touched, and the open set reads on unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/tests/host_fixtures.h"
#include "pyNexolt.h"

using namespace nexolt::hosttest;

namespace {

std::string bytesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeSet(const GridMesh& g, const std::string& name, int32_t records, int32_t perFile) {
    handlePtr w(g.write(name));
    ASSERT_TRUE(w) << lastError();
    ASSERT_EQ(setMaxTimestepsPerFile(w.get(), perFile), perFile) << lastError();
    for (int32_t t = 0; t < records; ++t) ASSERT_TRUE(writeRecord(w.get(), g, t)) << lastError();
    ASSERT_EQ(writeNXDataClose(w.get()), 0) << lastError();
}

}  // namespace

TEST(OpenSets, NoNewSetIsWrittenOverAFileOfAnOpenSet) {
    TempDir dir("open-sets");
    const GridMesh g(4, 3);
    fs::create_directories(dir.file("a"));
    const std::string base = dir.file("a/run.emb");
    writeSet(g, base, 7, 3);  // run.emb, run^1.emb, run^2.emb
    const std::vector<std::string> files = {base, dir.file("a/run^1.emb"), dir.file("a/run^2.emb")};
    std::vector<std::string> before;
    for (const auto& f : files) before.push_back(bytesOf(f));

    fs::create_hard_link(base, dir.file("hard.emb"));
    fs::create_symlink(base, dir.file("soft.emb"));
    fs::create_hard_link(files[1], dir.file("cont.emb"));
    // A set of another name whose continuation file is a link to a file of the open set.
    fs::create_symlink(files[2], dir.file("other^1.emb"));
    const std::string relative = fs::relative(base, fs::current_path()).string();

    handlePtr h(nxResultFileWrapper(base.c_str()));
    ASSERT_TRUE(h) << lastError();
    ASSERT_EQ(totalTimesteps(h.get()), 7) << lastError();

    struct Case {
        std::string what, target, named;  // `named`: the file the message names
    };
    const std::vector<Case> cases = {
        {"the same name", base, base},
        {"a relative name", relative, relative},
        {"a roundabout name", dir.file("a/../a/./run.emb"), dir.file("a/../a/./run.emb")},
        {"a hard link to the base file", dir.file("hard.emb"), dir.file("hard.emb")},
        {"a symbolic link to the base file", dir.file("soft.emb"), dir.file("soft.emb")},
        {"a continuation file's name", files[1], files[1]},
        {"the last continuation file's name", files[2], files[2]},
        {"a hard link to a continuation file", dir.file("cont.emb"), dir.file("cont.emb")},
        {"a set whose continuation is a link into the open set", dir.file("other.emb"), dir.file("other^1.emb")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool proj : {false, true}) {
            void* w = proj ? writeNXFileProj(&g.h, c.target.c_str(), g.x.data(), g.y.data(), nullptr, nullptr,
                                             g.codes.data(), g.counts.data(), g.nodes.data(), g.dz.data(),
                                             g.bathy.data(), g.lengths.data(), g.names.c_str(), "UTM32")
                           : g.write(c.target);
            EXPECT_EQ(w, nullptr);
            if (w) delNxResultFileWrapper(w);
            const std::string fn = proj ? "writeNXFileProj" : "writeNXFile";
            EXPECT_EQ(lastError(), fn + ": '" + c.named + "' is a file of the result set '" + base +
                                       "', which is open in this process; a new set written there would destroy it.");
            EXPECT_EQ(nxLastErrorCode(), NX_ERR_IO);
            EXPECT_EQ(nxLastErrno(), EBUSY);
        }
        EXPECT_FALSE(fs::exists(dir.file("other.emb")));
    }
    for (size_t k = 0; k < files.size(); ++k) EXPECT_EQ(bytesOf(files[k]), before[k]) << files[k];

    // The open set still reads across its files.
    std::vector<double> series(7);
    readTimeseries(h.get(), 1, 2, 0, series.data(), 0, 7);
    ASSERT_EQ(nxLastError(), nullptr) << lastError();
    for (int32_t t = 0; t < 7; ++t) EXPECT_EQ(series[size_t(t)], storedValue(t, 1, 2));

    // A file of another set is fine, and so is the name once the set is closed.
    writeSet(g, dir.file("b.emb"), 1, 3);
    h.reset();
    writeSet(g, base, 1, 3);
    EXPECT_FALSE(fs::exists(files[1]));
}

// Writer handles hold their set too: a second writer on the same name would
// remove the continuation files the first one is still writing.
TEST(OpenSets, NoSecondWriterOnTheFilesOfALiveWriter) {
    TempDir dir("open-writer");
    const GridMesh g(3, 2);
    const std::string name = dir.file("run.emb");
    handlePtr w(g.write(name));
    ASSERT_TRUE(w) << lastError();
    ASSERT_EQ(setMaxTimestepsPerFile(w.get(), 1), 1);
    for (int32_t t = 0; t < 2; ++t) ASSERT_TRUE(writeRecord(w.get(), g, t)) << lastError();
    EXPECT_EQ(g.write(dir.file("run^1.emb")), nullptr);
    EXPECT_EQ(nxLastErrorCode(), NX_ERR_IO);
    for (int32_t t = 2; t < 3; ++t) ASSERT_TRUE(writeRecord(w.get(), g, t)) << lastError();
    ASSERT_EQ(writeNXDataClose(w.get()), 0) << lastError();
    w.reset();
    handlePtr h(nxResultFileWrapper(name.c_str()));
    EXPECT_EQ(totalTimesteps(h.get()), 3) << lastError();
}
