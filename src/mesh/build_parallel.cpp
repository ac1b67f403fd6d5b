#include "mesh/build_parallel.h"

#include <algorithm>

namespace nexolt::detail {

void touchSpans(int threads, const std::vector<byteSpan>& spans) {
    // Offsets of the spans laid end to end; each part walks the spans it overlaps.
    std::vector<size_t> start(spans.size() + 1, 0);
    for (size_t i = 0; i < spans.size(); ++i) start[i + 1] = start[i] + spans[i].size;
    const size_t total = start.back();
    // On one core the first writes cost the same wherever they happen.
    if (total < minTouchBytes || threads < 2) return;
    parallelFor(int64_t(total), threads, int64_t(minTouchBytes), [&](int64_t begin, int64_t end) {
        for (size_t i = 0; i < spans.size(); ++i) {
            const size_t lo = std::max(start[i], size_t(begin)), hi = std::min(start[i + 1], size_t(end));
            if (lo < hi) std::memset(spans[i].data + (lo - start[i]), 0, hi - lo);
        }
    });
}

}  // namespace nexolt::detail
