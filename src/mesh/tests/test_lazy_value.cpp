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
using nexolt::onceFlag;

TEST(LazyValue, SixteenThreadsBuildOnceAndShareTheValue) {
    constexpr int n = 16;
    for (int round = 0; round < 20; ++round) {
        lazyValue<std::vector<int>> cache;
        onceFlag flag;
        std::vector<int> filled;  // the plain member a onceFlag guards
        std::atomic<int> builds{0}, steps{0};
        std::vector<const std::vector<int>*> seen(n);
        std::vector<size_t> sizes(n);
        std::latch start(n);
        std::vector<std::thread> pool;
        for (int i = 0; i < n; ++i)
            pool.emplace_back([&, i] {
                start.arrive_and_wait();
                seen[size_t(i)] = &cache.build([&] {
                    builds.fetch_add(1);
                    return std::vector<int>(1000, round);
                });
                flag.run([&] {
                    steps.fetch_add(1);
                    filled.assign(500, round);
                });
                sizes[size_t(i)] = filled.size();
            });
        for (auto& t : pool) t.join();
        EXPECT_EQ(builds.load(), 1);
        EXPECT_EQ(steps.load(), 1);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(seen[size_t(i)], cache.get());
            EXPECT_EQ(sizes[size_t(i)], 500u);
        }
    }
}

TEST(LazyValue, AFailedBuildIsTriedAgainAndCopiesShareWhatIsBuilt) {
    lazyValue<int> cache;
    onceFlag flag;
    EXPECT_THROW(cache.build([]() -> int { throw std::runtime_error("walk failed"); }), std::runtime_error);
    EXPECT_THROW(flag.run([] { throw std::runtime_error("walk failed"); }), std::runtime_error);
    EXPECT_FALSE(cache);
    EXPECT_FALSE(flag);
    EXPECT_EQ(cache.build([] { return 7; }), 7);
    flag.run([] {});
    EXPECT_TRUE(flag);
    EXPECT_EQ(cache.build([] { return 8; }), 7);  // built once

    const lazyValue<int> copy = cache;
    EXPECT_EQ(copy.get(), cache.get());  // the same object, not a rebuild
    const onceFlag flagCopy = flag;
    EXPECT_TRUE(flagCopy);
    lazyValue<int> unbuilt, copyOfUnbuilt = unbuilt;
    EXPECT_EQ(copyOfUnbuilt.build([] { return 3; }), 3);
    EXPECT_FALSE(unbuilt);  // a copy builds its own
}
