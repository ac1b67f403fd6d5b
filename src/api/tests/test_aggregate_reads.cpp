// Aggregates of a record large enough to be shared among the library's threads,
// called from several host threads at once on one reading handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "api/tests/host_fixtures.h"
#include "pyNexolt.h"

using namespace nexolt::hosttest;

// Writes one record of a 600 x 600 grid, then has four threads take depth averages and accumulate
// the same record through one shared handle. Each thread's output is compared with values computed
// here, and the first thread's averages also with a run on a single library thread.
TEST(AggregateReads, LargeRecordsFromFourHostThreadsMatchTheValuesByHand) {
    TempDir dir;
    const GridMesh g(600, 600);  // 360 000 columns of 3 cells: over a million cells
    ASSERT_GT(g.cells(), 1'000'000);
    const std::string name = dir.file("big.emb");
    {
        handlePtr w(g.write(name));
        ASSERT_TRUE(w) << lastError();
        ASSERT_TRUE(writeRecord(w.get(), g, 0));
        // Closed explicitly so that a failed close fails the test; the file is complete before the
        // reading handle opens it.
        ASSERT_EQ(writeNXDataClose(w.get()), 0) << lastError();
    }
    handlePtr h(nxResultFileWrapper(name.c_str()));
    ASSERT_TRUE(h) << lastError();
    const size_t nElems = size_t(g.h.nElems);
    std::vector<double> expected(nElems);
    // The thickness-weighted mean, with item 1 added to the top layer as the surface level.
    // Element 0: heights 2, 2 and 3 + 1024 = 1027, cell values 0, 1 and 2, so 2056 / 1031.
    for (size_t e = 0; e < nElems; ++e) {
        // upper interfaces at 5, 3 and 0 m: the bottom cell reaches the bed
        const double heights[3] = {g.bathy[e] - 5.0, 2.0, 3.0 + storedValue(0, 1, int32_t(e))};
        double sum = 0.0, total = 0.0;
        for (int32_t k = 0; k < 3; ++k) {
            sum += storedValue(0, 0, int32_t(3 * e) + k) * heights[k];
            total += heights[k];
        }
        expected[e] = sum / total;
    }
    std::vector<std::vector<double>> outs(4, std::vector<double>(nElems));
    std::vector<int32_t> results(4), accumulated(4);
    const size_t nCells = size_t(g.cells());
    // Both arrays start at zero, so one accumulated record leaves the values themselves in sums,
    // and in highs the larger of 0 and the value.
    std::vector<std::vector<double>> sums(4, std::vector<double>(nCells)), highs = sums;
    {
        // The jthreads join at the end of this block, so the checks below see finished results.
        // Each thread writes only to its own slot k, captured by value.
        std::vector<std::jthread> hosts;
        for (size_t k = 0; k < outs.size(); ++k)
            hosts.emplace_back([&, k] {
                results[k] = readDepthAverage(h.get(), 0, 0, 1, outs[k].data());
                accumulated[k] = accumulateRecord(h.get(), 0, 0, nullptr, sums[k].data(), nullptr, nullptr,
                                                  highs[k].data(), nullptr);
            });
    }
    for (size_t k = 0; k < outs.size(); ++k) {
        ASSERT_EQ(accumulated[k], g.cells()) << lastError();
        for (size_t c = 0; c < nCells; ++c) {
            ASSERT_EQ(sums[k][c], storedValue(0, 0, int32_t(c))) << "cell " << c;
            ASSERT_EQ(highs[k][c], std::max(0.0, storedValue(0, 0, int32_t(c)))) << "cell " << c;
        }
    }
    // one library thread gives the same answers
    std::vector<double> serial(nElems);
    ASSERT_EQ(setThreads(1), 1);
    // EXPECT, not ASSERT: a failure here must not skip the setThreads(0) that follows.
    EXPECT_EQ(readDepthAverage(h.get(), 0, 0, 1, serial.data()), g.h.nElems) << lastError();
    setThreads(0);
    // Exact equality: sharing the work among threads may not change even the last bit, whereas the
    // hand computation below gets a relative tolerance for rounding.
    EXPECT_EQ(serial, outs[0]);
    for (size_t k = 0; k < outs.size(); ++k) {
        ASSERT_EQ(results[k], g.h.nElems) << lastError();
        for (size_t e = 0; e < nElems; ++e)
            ASSERT_NEAR(outs[k][e], expected[e], 1e-12 * std::abs(expected[e])) << "element " << e;
    }
}
