#pragma once
// Splitting a batch over threads of the standard library. Each part runs on its
// own thread (the caller's thread takes the first); an exception of any part
// is rethrown in the caller, that of the lowest part first, so a failing batch
// reports the same error however many threads ran it.
#include <algorithm>
#include <cstdint>
#include <exception>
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

}  // namespace nexolt
