// Series gathered from the maps of a set's files: a value that the page a cut
// ends in gives as zero past the new end, and a file rewritten in place with
// another header, are noticed and fail as the positioned reads do; nothing of
// them is returned as values.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/tests/host_fixtures.h"
#include "pyNexolt.h"

using namespace nexolt::hosttest;

namespace {

constexpr int32_t perFile = 8, total = 24;  // run.emb, run^1.emb, run^2.emb

// Records of 6405 values (25.6 KB): series of one cell are gathered.
void writeSet(const GridMesh& g, const std::string& base, int32_t salt) {
    handlePtr w(g.write(base));
    ASSERT_TRUE(w && setMaxTimestepsPerFile(w.get(), perFile) == perFile) << lastError();
    for (int32_t t = 0; t < total; ++t) ASSERT_TRUE(writeRecord(w.get(), g, t, salt)) << lastError();
    ASSERT_EQ(writeNXDataClose(w.get()), 0) << lastError();
}

std::vector<double> series(void* h, int32_t e, int32_t t0, int32_t t1) {
    std::vector<double> out(size_t(t1 - t0));
    readTimeseries(h, 0, e, 1, out.data(), t0, t1);
    return out;
}

std::vector<double> expected(int32_t e, int32_t t0, int32_t t1) {
    std::vector<double> v;
    for (int32_t t = t0; t < t1; ++t) v.push_back(storedValue(t, 0, 3 * e + 1));
    return v;
}

}  // namespace

TEST(GatheredSeries, AValueReadAsZeroPastACutFailsAsTheCutDoes) {
    const GridMesh g(40, 40);
    TempDir dir("gathered");
    const std::string base = dir.file("run.emb"), middle = dir.file("run^1.emb");
    writeSet(g, base, 0);
    handlePtr h(nxResultFileWrapper(base.c_str()));
    ASSERT_TRUE(h) << lastError();
    const int32_t e = 777;
    ASSERT_EQ(series(h.get(), e, 0, total), expected(e, 0, total)) << lastError();

    // Cut the middle file where the cell's value of its last record begins:
    // the page stays, and reads as zeros from there on.
    const int64_t recordBytes = 4 * (int64_t(g.cells()) + g.h.nElems + 5);
    const int64_t at = int64_t(fs::file_size(middle)) - recordBytes + 4 * (3 * e + 1);
    ASSERT_NE(at % 4096, 0) << "the cut must end inside a page";
    ASSERT_EQ(::truncate(middle.c_str(), at), 0);
    series(h.get(), e, 0, total);
    EXPECT_EQ(nxLastErrorCode(), NX_ERR_DAMAGED_FILE);
    EXPECT_EQ(lastError(), "Timestep 7 lies beyond the end of result file '" + middle +
                               "', which holds 7 complete records (" + std::to_string(at) + " bytes).");
    EXPECT_EQ(series(h.get(), e, 0, 15), expected(e, 0, 15)) << lastError();  // what is left still reads
}

TEST(GatheredSeries, AFileRewrittenInPlaceWithAnotherHeaderIsRefused) {
    const GridMesh g(40, 40);
    GridMesh hourly = g;
    hourly.h.timestep = 3600;  // the same layout, another header word
    TempDir dir("gathered");
    fs::create_directories(dir.path / "other");
    const std::string base = dir.file("run.emb"), middle = dir.file("run^1.emb");
    writeSet(g, base, 0);
    writeSet(hourly, (dir.path / "other" / "run.emb").string(), 1);
    handlePtr h(nxResultFileWrapper(base.c_str()));
    ASSERT_TRUE(h) << lastError();
    const int32_t e = 321;
    ASSERT_EQ(series(h.get(), e, 0, total), expected(e, 0, total)) << lastError();

    std::ifstream in(dir.path / "other" / "run^1.emb", std::ios::binary);
    const std::vector<char> other{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(other.size(), fs::file_size(middle));
    const int fd = ::open(middle.c_str(), O_WRONLY);  // in place: no cut
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), ssize_t(other.size()));
    ASSERT_EQ(::close(fd), 0);
    series(h.get(), e, 0, total);
    EXPECT_EQ(nxLastErrorCode(), NX_ERR_IO);
    EXPECT_EQ(lastError(),
              "Result file '" + middle + "' was rewritten with another header after it was opened; open it again.");
    EXPECT_EQ(series(h.get(), e, 0, perFile), expected(e, 0, perFile)) << lastError();  // the base file still reads
}
