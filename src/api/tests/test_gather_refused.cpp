// Series reads in a process that may not make the scratch memory file of the
// kernel's gathers (a sandbox's seccomp filter refusing memfd_create, or a
// kernel without it): they read the same values through positioned reads, and
// a file cut under the handle still fails clearly instead of faulting. Each
// case runs in a child process, for the filter cannot be lifted again.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "api/tests/host_fixtures.h"
#include "pyNexolt.h"
#include "support/tests/refused_call.h"

using namespace nexolt::hosttest;

namespace {

constexpr int32_t perFile = 8, total = 24;  // run.emb, run^1.emb, run^2.emb

// The child's work; returns its exit status (0: every read as expected).
int readRefused(const GridMesh& g, const std::string& base, const std::string& middle, int err) {
    if (!nexolt::testutil::refuseCall(SYS_memfd_create, err)) return 77;
    if (::memfd_create("probe", 0) >= 0 || errno != err) return 10;
    handlePtr h(nxResultFileWrapper(base.c_str()));
    if (!h || totalTimesteps(h.get()) != total) return 11;
    const int32_t e = g.h.nElems / 2 + 3;
    std::vector<double> out(3 * size_t(total));
    readTimeseries(h.get(), 0, e, 1, out.data(), 0, total);
    for (int32_t t = 0; t < total; ++t)
        if (nxLastErrorCode() != NX_ERR_NONE || out[size_t(t)] != storedValue(t, 0, 3 * e + 1)) return 12;
    readTimeSeriesProfile(h.get(), 0, e, out.data(), 2, total);
    for (int32_t i = 0; i < 3 * (total - 2); ++i)
        if (nxLastErrorCode() != NX_ERR_NONE || out[size_t(i)] != storedValue(2 + i / 3, 0, 3 * e + i % 3)) return 13;

    if (::truncate(middle.c_str(), 0) != 0) return 14;
    readTimeseries(h.get(), 0, e, 1, out.data(), 0, total);
    if (nxLastErrorCode() != NX_ERR_DAMAGED_FILE || lastError().find(middle) == std::string::npos) return 15;
    readTimeseries(h.get(), 0, e, 1, out.data(), 0, perFile);  // the base file still reads
    for (int32_t t = 0; t < perFile; ++t)
        if (nxLastErrorCode() != NX_ERR_NONE || out[size_t(t)] != storedValue(t, 0, 3 * e + 1)) return 16;
    return 0;
}

}  // namespace

TEST(GatherRefused, SeriesReadThroughPositionedReadsAndFailClearlyOnACutFile) {
    // Records of 6405 values (25.6 KB): the series are gathered where the scratch can be had.
    const GridMesh g(40, 40);
    for (const int err : {EPERM, ENOSYS}) {
        SCOPED_TRACE(err);
        TempDir dir("refused");
        const std::string base = dir.file("run.emb");
        {
            handlePtr w(g.write(base));
            ASSERT_TRUE(w && setMaxTimestepsPerFile(w.get(), perFile) == perFile) << lastError();
            for (int32_t t = 0; t < total; ++t) ASSERT_TRUE(writeRecord(w.get(), g, t)) << lastError();
            ASSERT_EQ(writeNXDataClose(w.get()), 0) << lastError();
        }
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(readRefused(g, base, dir.file("run^1.emb"), err));
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "the reading process died of signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter can be set here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed: see readRefused";
    }
}
