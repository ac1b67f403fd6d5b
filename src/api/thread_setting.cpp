/*
 * Keeps the choice in one relaxed atomic and resolves 0 on reading, so the default follows
 * availableCores() at each call instead of being frozen when set.
 */
#include "api/thread_setting.h"

#include <atomic>

#include "support/parallel.h"

namespace nexolt::api {

namespace {
std::atomic<int>& chosen() {
    static std::atomic<int> threads{0};  // 0: the cores available
    return threads;
}
}  // namespace

int workerThreads() {
    const int n = chosen().load(std::memory_order_relaxed);
    return n > 0 ? n : availableCores();
}

int setWorkerThreads(int n) {
    chosen().store(n > 0 ? n : 0, std::memory_order_relaxed);
    return workerThreads();
}

}  // namespace nexolt::api
