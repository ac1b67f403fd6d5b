// The mesh's lazily built caches: many threads asking at once build a value
// once and all get that one; a failed build is not kept, so a later call tries
// again; copies of a built holder share its value.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mesh/lazy_value.h"

using nexolt::lazyValue;

TEST(LazyValue, SixteenThreadsBuildOnceAndShareTheValue) {
    constexpr int n = 16;
    for (int round = 0; round < 20; ++round) {
        lazyValue<std::vector<int>> cache;
        std::atomic<int> builds{0};
        std::vector<const std::vector<int>*> seen(n);
        std::latch start(n);
        std::vector<std::thread> pool;
        for (int i = 0; i < n; ++i)
            pool.emplace_back([&, i] {
                start.arrive_and_wait();
                seen[size_t(i)] = &cache.build([&] {
                    builds.fetch_add(1);
                    return std::vector<int>(1000, round);
                });
            });
        for (auto& t : pool) t.join();
        EXPECT_EQ(builds.load(), 1);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(seen[size_t(i)], cache.get());
        }
    }
}

TEST(LazyValue, AFailedBuildIsTriedAgainAndCopiesShareWhatIsBuilt) {
    lazyValue<int> cache;
    EXPECT_THROW(cache.build([]() -> int { throw std::runtime_error("walk failed"); }), std::runtime_error);
    EXPECT_FALSE(cache);
    EXPECT_EQ(cache.build([] { return 7; }), 7);
    EXPECT_EQ(cache.build([] { return 8; }), 7);  // built once

    const lazyValue<int> copy = cache;
    EXPECT_EQ(copy.get(), cache.get());  // the same object, not a rebuild
    lazyValue<int> unbuilt, copyOfUnbuilt = unbuilt;
    EXPECT_EQ(copyOfUnbuilt.build([] { return 3; }), 3);
    EXPECT_FALSE(unbuilt);  // a copy builds its own
}
