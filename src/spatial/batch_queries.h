#pragma once
// Batches of point queries: answered in the order of a space-filling curve
// through the points (so that consecutive queries touch the same parts of the
// mesh's indexes and stay in cache) and split over threads; the answers are
// scattered back to the points' own order, so they equal a plain loop.
#include <cstdint>
#include <vector>

#include "support/parallel.h"

namespace nexolt {

// The point numbers 0..n-1 in Morton (Z-curve) order of their coordinates
// within the points' bounding box; points with a non-finite coordinate last.
std::vector<int32_t> spaceFillingOrder(int32_t n, const double* x, const double* y);

// out[k] = query(x[k], y[k]) for every k < n, on up to `threads` threads.
template <class Query>
void answerBatch(int32_t n, const double* x, const double* y, int32_t* out, int threads, const Query& query) {
    constexpr int32_t minPerThread = 4096;  // below this, starting a thread costs more than it gains
    constexpr int32_t minToReorder = 1024;
    if (n < minToReorder) {
        for (int32_t k = 0; k < n; ++k) out[k] = query(x[k], y[k]);
        return;
    }
    const std::vector<int32_t> order = spaceFillingOrder(n, x, y);
    parallelFor(n, threads, minPerThread, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const int32_t k = order[static_cast<size_t>(i)];
            out[k] = query(x[k], y[k]);
        }
    });
}

}  // namespace nexolt
