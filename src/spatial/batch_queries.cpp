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

struct pointBox {
    double x0, y0, sx, sy;  // origin and 65534 / extent
};

// The box of the finite points, as scales to 16 bits per axis (cells of
// 1/65535 of the box are far finer than any cache). The largest coordinate
// maps to 65534, so that no finite point takes the key of the non-finite ones.
pointBox boxOf(int32_t n, const double* x, const double* y) {
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (int32_t k = 0; k < n; ++k) {
        if (!std::isfinite(x[k]) || !std::isfinite(y[k])) continue;
        x0 = std::min(x0, x[k]), x1 = std::max(x1, x[k]);
        y0 = std::min(y0, y[k]), y1 = std::max(y1, y[k]);
    }
    return {x0, y0, x1 > x0 ? 65534.0 / (x1 - x0) : 0.0, y1 > y0 ? 65534.0 / (y1 - y0) : 0.0};
}

uint32_t curveKey(const pointBox& b, double x, double y) {
    const auto ix = static_cast<uint32_t>((x - b.x0) * b.sx), iy = static_cast<uint32_t>((y - b.y0) * b.sy);
    return static_cast<uint32_t>(spreadBits(ix) | (spreadBits(iy) << 1));
}

}  // namespace

curveSplit splitAlongCurve(int32_t n, const double* x, const double* y, int parts, int threads) {
    curveSplit split;
    const pointBox box = boxOf(n, x, y);
    split.keys.resize(static_cast<size_t>(n));
    parallelFor(n, threads, 1 << 15, [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k)
            split.keys[size_t(k)] = std::isfinite(x[k]) && std::isfinite(y[k]) ? curveKey(box, x[k], y[k]) : UINT32_MAX;
    });
    // Cut at the 4096ths of the curve nearest to equal shares.
    constexpr int binBits = 12;
    std::vector<int64_t> bins(size_t(1) << binBits, 0);
    for (const uint32_t key : split.keys) ++bins[key >> (32 - binBits)];
    split.bounds.assign(1, 0);
    int64_t seen = 0;
    for (size_t b = 0; b < bins.size() && int(split.bounds.size()) < parts; ++b) {
        seen += bins[b];
        if (seen >= int64_t(n) * int64_t(split.bounds.size()) / parts)
            split.bounds.push_back(uint64_t(b + 1) << (32 - binBits));
    }
    while (int(split.bounds.size()) < parts) split.bounds.push_back(split.bounds.back());
    split.bounds.push_back(uint64_t(1) << 32);
    return split;
}

std::vector<int32_t> stretchOrder(const curveSplit& split, int p) {
    const uint64_t lo = split.bounds[size_t(p)], hi = split.bounds[size_t(p) + 1];
    std::vector<uint64_t> keyed;
    for (size_t k = 0; k < split.keys.size(); ++k)
        if (split.keys[k] >= lo && split.keys[k] < hi) keyed.push_back((uint64_t(split.keys[k]) << 32) | k);
    std::sort(keyed.begin(), keyed.end());
    std::vector<int32_t> order(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) order[i] = static_cast<int32_t>(keyed[i] & 0xFFFFFFFFull);
    return order;
}

std::vector<int32_t> spaceFillingOrder(int32_t n, const double* x, const double* y) {
    return stretchOrder(splitAlongCurve(n, x, y, 1, 1), 0);
}

}  // namespace nexolt
