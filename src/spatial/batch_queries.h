#pragma once
// Batches of point queries: answered in the order of a space-filling curve
// through the points (so that consecutive queries touch the same parts of the
// mesh's indexes and stay in cache) and split over threads; the answers are
// scattered back to the points' own order, so they equal a plain loop.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/parallel.h"

namespace nexolt {

// The point numbers 0..n-1 in Morton (Z-curve) order of their coordinates
// within the points' bounding box; points with a non-finite coordinate last.
std::vector<int32_t> spaceFillingOrder(int32_t n, const double* x, const double* y);

// The points' places on one Morton curve through their common box (points
// with a non-finite coordinate at its end), cut into `parts` stretches of
// about equal numbers of points: stretch p holds the keys [bounds[p], bounds[p + 1]).
struct curveSplit {
    std::vector<uint32_t> keys;
    std::vector<uint64_t> bounds;
};
curveSplit splitAlongCurve(int32_t n, const double* x, const double* y, int parts, int threads);

// The points of stretch p, in curve order.
std::vector<int32_t> stretchOrder(const curveSplit& split, int p);

// out[k] = query(x[k], y[k]) for every k < n, on up to `threads` threads.
template <class Query>
void answerBatch(int32_t n, const double* x, const double* y, int32_t* out, int threads, const Query& query) {
    constexpr int32_t minPerThread = 4096;  // below this, starting a thread costs more than it gains
    constexpr int32_t minToReorder = 1024;
    if (n < minToReorder) {
        for (int32_t k = 0; k < n; ++k) out[k] = query(x[k], y[k]);
        return;
    }
    // Each thread takes one stretch of the curve: a region of the mesh, so
    // the threads' caches hold different parts of the indexes and the mesh.
    const int parts = static_cast<int>(std::clamp<int64_t>(n / minPerThread, 1, std::max(1, threads)));
    const curveSplit split = splitAlongCurve(n, x, y, parts, threads);
    parallelFor(parts, parts, 1, [&](int64_t first, int64_t last) {
        for (int64_t p = first; p < last; ++p)
            for (const int32_t k : stretchOrder(split, static_cast<int>(p))) out[k] = query(x[k], y[k]);
    });
}

}  // namespace nexolt
