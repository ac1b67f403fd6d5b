#include "spatial/box_grid.h"

#include <algorithm>
#include <cmath>

namespace nexolt {

namespace {

bool finiteBox(const itemBox& b) {
    return std::isfinite(b.xMin) && std::isfinite(b.yMin) && std::isfinite(b.xMax) && std::isfinite(b.yMax);
}

// A cell count from a real estimate, kept within [1, limit].
int32_t cellCount(double estimate, int32_t limit) {
    if (!(estimate >= 1)) return 1;
    if (estimate >= limit) return limit;
    return static_cast<int32_t>(std::llround(estimate));
}

}  // namespace

boxGrid::boxGrid(const std::vector<itemBox>& boxes, shape layout) {
    const int32_t n = static_cast<int32_t>(boxes.size());
    std::vector<int32_t> gridded;
    gridded.reserve(boxes.size());
    bool first = true;
    for (int32_t k = 0; k < n; ++k) {
        const itemBox& b = boxes[k];
        if (b.xMin > b.xMax || b.yMin > b.yMax) continue;
        if (!finiteBox(b)) {
            everywhere_.push_back(k);
            continue;
        }
        gridded.push_back(k);
        if (first) {
            x0_ = b.xMin, x1_ = b.xMax, y0_ = b.yMin, y1_ = b.yMax;
            first = false;
        } else {
            x0_ = std::min(x0_, b.xMin), x1_ = std::max(x1_, b.xMax);
            y0_ = std::min(y0_, b.yMin), y1_ = std::max(y1_, b.yMax);
        }
    }
    if (gridded.empty()) return;
    empty_ = false;
    magnitude_ = std::max({std::fabs(x0_), std::fabs(x1_), std::fabs(y0_), std::fabs(y1_)});

    // About one cell per item: a few items per cell for meshes of similar-sized
    // elements, whatever the aspect ratio of the area.
    const double w = x1_ - x0_, h = y1_ - y0_;
    const bool wide = w > 0 && std::isfinite(w), tall = h > 0 && std::isfinite(h);
    const double target = static_cast<double>(gridded.size());
    constexpr int32_t sideLimit = 1 << 16, bandLimit = 1 << 22;
    if (layout == shape::rows) {
        nx_ = 1;
        ny_ = tall ? cellCount(target, bandLimit) : 1;
    } else if (wide && tall) {
        nx_ = cellCount(std::sqrt(target * (w / h)), sideLimit);
        ny_ = cellCount(target / nx_, sideLimit);
    } else if (wide) {
        nx_ = cellCount(target, bandLimit);
    } else if (tall) {
        ny_ = cellCount(target, bandLimit);
    }

    // Items that span many cells (long thin elements, zig-zag polygons) could
    // make the lists quadratic; coarsen until they stay linear.
    std::vector<int32_t> c0(gridded.size()), c1(gridded.size()), r0(gridded.size()), r1(gridded.size());
    for (;;) {
        xScale_ = nx_ > 1 ? nx_ / w : 0;
        yScale_ = ny_ > 1 ? ny_ / h : 0;
        int64_t coverage = 0;
        for (size_t k = 0; k < gridded.size(); ++k) {
            const itemBox& b = boxes[gridded[k]];
            c0[k] = layout == shape::rows ? 0 : column(b.xMin);
            c1[k] = layout == shape::rows ? 0 : column(b.xMax);
            r0[k] = row(b.yMin);
            r1[k] = row(b.yMax);
            coverage += int64_t(c1[k] - c0[k] + 1) * (r1[k] - r0[k] + 1);
        }
        const int64_t cells = int64_t(nx_) * ny_;
        if (coverage <= 8 * int64_t(gridded.size()) + cells || cells == 1) break;
        nx_ = (nx_ + 1) / 2;
        ny_ = (ny_ + 1) / 2;
    }

    // Counting sort by cell; items enter in ascending order, so every cell's
    // list is ascending.
    cellStart_.assign(size_t(nx_) * ny_ + 1, 0);
    for (size_t k = 0; k < gridded.size(); ++k)
        for (int32_t j = r0[k]; j <= r1[k]; ++j)
            for (int32_t i = c0[k]; i <= c1[k]; ++i) ++cellStart_[size_t(j) * nx_ + i + 1];
    for (size_t c = 1; c < cellStart_.size(); ++c) cellStart_[c] += cellStart_[c - 1];
    items_.resize(static_cast<size_t>(cellStart_.back()));
    std::vector<int64_t> fill(cellStart_.begin(), cellStart_.end() - 1);
    for (size_t k = 0; k < gridded.size(); ++k)
        for (int32_t j = r0[k]; j <= r1[k]; ++j)
            for (int32_t i = c0[k]; i <= c1[k]; ++i) items_[fill[size_t(j) * nx_ + i]++] = gridded[k];
}

// An extent of a few subnormals makes the scale infinite, and the grid's own
// lower edge then gives 0 x inf = NaN: that goes to the first cell, which
// keeps the cell number monotone in the coordinate.
int32_t boxGrid::column(double x) const {
    if (nx_ == 1) return 0;
    const double t = std::floor((x - x0_) * xScale_);
    return t >= nx_ ? nx_ - 1 : (t > 0 ? static_cast<int32_t>(t) : 0);
}

int32_t boxGrid::row(double y) const {
    if (ny_ == 1) return 0;
    const double t = std::floor((y - y0_) * yScale_);
    return t >= ny_ ? ny_ - 1 : (t > 0 ? static_cast<int32_t>(t) : 0);
}

std::span<const int32_t> boxGrid::cell(int32_t i, int32_t j) const {
    const size_t c = size_t(j) * nx_ + i;
    return {items_.data() + cellStart_[c], size_t(cellStart_[c + 1] - cellStart_[c])};
}

std::span<const int32_t> boxGrid::cellAt(double x, double y) const {
    if (empty_ || !(x >= x0_ && x <= x1_ && y >= y0_ && y <= y1_)) return {};
    return cell(column(x), row(y));
}

std::span<const int32_t> boxGrid::rowAt(double y) const {
    if (empty_ || !(y >= y0_ && y <= y1_)) return {};
    return cell(0, row(y));
}

void boxGrid::forget(const std::vector<int32_t>& items, std::vector<uint64_t>& seen) {
    for (int32_t k : items) seen[size_t(k) >> 6] = 0;
}

void boxGrid::gatherAlongSegment(double ax, double ay, double bx, double by, double band, std::vector<int32_t>& out,
                                 std::vector<uint64_t>& seen) const {
    if (empty_) return;
    const double sxLo = std::min(ax, bx), sxHi = std::max(ax, bx);
    const double syLo = std::min(ay, by), syHi = std::max(ay, by);
    if (sxHi + band < x0_ || sxLo - band > x1_ || syHi + band < y0_ || syLo - band > y1_) return;
    // Column edges computed here and the cell numbers of column() can differ
    // by rounding; the margin covers that on top of the band.
    const double margin = band + 1e-12 * magnitude_;
    const int32_t cFirst = column(std::max(sxLo - band, x0_));
    const int32_t cLast = column(std::min(sxHi + band, x1_));
    const double cellWidth = nx_ > 1 ? (x1_ - x0_) / nx_ : 0;
    const double slope = (by - ay) / (bx - ax);
    for (int32_t c = cFirst; c <= cLast; ++c) {
        double lo = syLo, hi = syHi;
        if (nx_ > 1 && std::isfinite(slope)) {
            const double xa = std::max(x0_ + c * cellWidth - margin, sxLo);
            const double xb = std::min(x0_ + (c + 1) * cellWidth + margin, sxHi);
            if (xa > xb) continue;
            const double ya = ay + (xa - ax) * slope, yb = ay + (xb - ax) * slope;
            if (std::isfinite(ya) && std::isfinite(yb)) {
                lo = std::max(std::min(ya, yb), syLo);
                hi = std::min(std::max(ya, yb), syHi);
                if (lo > hi) std::swap(lo, hi);
            }
        }
        lo -= margin;
        hi += margin;
        if (hi < y0_ || lo > y1_) continue;
        const int32_t rFirst = row(std::max(lo, y0_)), rLast = row(std::min(hi, y1_));
        for (int32_t r = rFirst; r <= rLast; ++r) {
            for (int32_t k : cell(c, r)) {
                uint64_t& word = seen[size_t(k) >> 6];
                const uint64_t bit = uint64_t(1) << (k & 63);
                if (word & bit) continue;
                word |= bit;
                out.push_back(k);
            }
        }
    }
}

}  // namespace nexolt
