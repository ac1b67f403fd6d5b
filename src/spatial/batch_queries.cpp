#include "spatial/batch_queries.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nexolt {

namespace {

// The bits of v spread to the even positions of a 64-bit word.
uint64_t spreadBits(uint32_t v) {
    uint64_t w = v;
    w = (w | (w << 16)) & 0x0000FFFF0000FFFFull;
    w = (w | (w << 8)) & 0x00FF00FF00FF00FFull;
    w = (w | (w << 4)) & 0x0F0F0F0F0F0F0F0Full;
    w = (w | (w << 2)) & 0x3333333333333333ull;
    w = (w | (w << 1)) & 0x5555555555555555ull;
    return w;
}

}  // namespace

std::vector<int32_t> spaceFillingOrder(int32_t n, const double* x, const double* y) {
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (int32_t k = 0; k < n; ++k) {
        if (!std::isfinite(x[k]) || !std::isfinite(y[k])) continue;
        x0 = std::min(x0, x[k]), x1 = std::max(x1, x[k]);
        y0 = std::min(y0, y[k]), y1 = std::max(y1, y[k]);
    }
    // 16 bits per axis: cells of 1/65536 of the box are far finer than any cache.
    const double sx = x1 > x0 ? 65535.0 / (x1 - x0) : 0.0, sy = y1 > y0 ? 65535.0 / (y1 - y0) : 0.0;
    std::vector<uint64_t> keyed;
    std::vector<int32_t> nonFinite;
    keyed.reserve(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
        if (!std::isfinite(x[k]) || !std::isfinite(y[k])) {
            nonFinite.push_back(k);
            continue;
        }
        const auto ix = static_cast<uint32_t>((x[k] - x0) * sx), iy = static_cast<uint32_t>((y[k] - y0) * sy);
        keyed.push_back(((spreadBits(ix) | (spreadBits(iy) << 1)) << 32) | static_cast<uint32_t>(k));
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<int32_t> order;
    order.reserve(static_cast<size_t>(n));
    for (uint64_t key : keyed) order.push_back(static_cast<int32_t>(key & 0xFFFFFFFFull));
    order.insert(order.end(), nonFinite.begin(), nonFinite.end());
    return order;
}

}  // namespace nexolt
