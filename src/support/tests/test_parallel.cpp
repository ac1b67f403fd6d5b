// Tasks shared among threads: each run once, and the failure of the lowest
// failing task reported on any number of threads, however the threads race.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/parallel.h"

using namespace nexolt;

TEST(ParallelTasks, EveryTaskRunsOnceOnAnyNumberOfThreads) {
    for (int threads : {1, 2, 7, 64}) {
        std::vector<std::atomic<int>> runs(1000);
        parallelTasks(int64_t(runs.size()), threads, [&](int64_t k) { runs[size_t(k)]++; });
        for (size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].load(), 1) << threads << " threads, task " << k;
    }
    parallelTasks(0, 8, [](int64_t) { FAIL() << "no task to run"; });
}

TEST(ParallelTasks, TheLowestFailingTaskIsReported) {
    for (int threads : {1, 3, 16}) {
        for (int round = 0; round < 20; ++round) {
            // Later tasks fail first in time: the lowest failure must still win.
            try {
                parallelTasks(200, threads, [&](int64_t k) {
                    if (k == 150) throw std::runtime_error("task 150");
                    if (k == 40) {
                        std::this_thread::yield();
                        throw std::runtime_error("task 40");
                    }
                    if (k == 41) throw std::runtime_error("task 41");
                });
                ADD_FAILURE() << "no failure reported";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "task 40") << threads << " threads";
            }
        }
    }
}
