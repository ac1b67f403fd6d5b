#pragma once
// Splitting a batch over threads of the standard library. Each part runs on its
// own thread (the caller's thread takes the first); an exception of any part
// is rethrown in the caller, that of the lowest part first, so a failing batch
// reports the same error however many threads ran it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace nexolt {

// The number of cores this process may run on (its CPU affinity), at least 1.
int availableCores();

// Calls body(begin, end) for contiguous parts covering [0, n), on at most
// `threads` threads, each part at least `minPart` long.
template <class Body>
void parallelFor(int64_t n, int threads, int64_t minPart, const Body& body) {
    const int64_t parts = std::clamp<int64_t>(minPart > 0 ? n / minPart : n, 1, std::max(1, threads));
    if (parts <= 1 || n <= 1) {
        if (n > 0) body(int64_t(0), n);
        return;
    }
    std::vector<std::exception_ptr> failures(static_cast<size_t>(parts));
    auto run = [&](int64_t p) {
        try {
            body(n * p / parts, n * (p + 1) / parts);
        } catch (...) {
            failures[static_cast<size_t>(p)] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> workers;
        workers.reserve(static_cast<size_t>(parts - 1));
        for (int64_t p = 1; p < parts; ++p) workers.emplace_back(run, p);
        run(0);
    }
    for (const std::exception_ptr& e : failures)
        if (e) std::rethrow_exception(e);
}

// Calls body(k) for every task k of [0, n) on at most `threads` threads, each
// taking the next task when done with one, so that a thread the machine's
// other work slows holds up no other. The failure of the lowest failing task
// is rethrown, as in a serial run: every task below it has run, and tasks
// above a failure already seen are skipped.
template <class Body>
void parallelTasks(int64_t n, int threads, const Body& body) {
    const int64_t used = std::clamp<int64_t>(n, 1, std::max(1, threads));
    if (used <= 1) {
        for (int64_t k = 0; k < n; ++k) body(k);
        return;
    }
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> lowestFailure{n};
    std::mutex failureLock;
    std::exception_ptr failure;
    auto run = [&] {
        for (int64_t k = next.fetch_add(1); k < n && k < lowestFailure.load(); k = next.fetch_add(1)) {
            try {
                body(k);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failureLock);
                if (k < lowestFailure.load()) {
                    lowestFailure.store(k);
                    failure = std::current_exception();
                }
            }
        }
    };
    {
        std::vector<std::jthread> workers;
        workers.reserve(static_cast<size_t>(used - 1));
        for (int64_t p = 1; p < used; ++p) workers.emplace_back(run);
        run();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace nexolt
