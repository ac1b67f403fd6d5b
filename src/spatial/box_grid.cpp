#include "spatial/box_grid.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "support/parallel.h"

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

constexpr int64_t minItemsPerThread = 1 << 13;  // below this a thread costs more than it gains

int64_t shareCount(int64_t n, int threads) {
    return std::clamp<int64_t>(n / minItemsPerThread, 1, std::max(1, threads));
}

// body(p, begin, end) for the `shares` contiguous shares p of [0, n), each on its own thread.
template <class Body>
void forShares(int64_t n, int64_t shares, const Body& body) {
    parallelFor(shares, static_cast<int>(shares), 1, [&](int64_t first, int64_t last) {
        for (int64_t p = first; p < last; ++p) body(p, n * p / shares, n * (p + 1) / shares);
    });
}

// visit(c) for the cells c = j * nx + i of an nx x ny grid within the square
// of `side` cells from (i0, j0), in Z-curve order (x the low bit).
template <class Visit>
void zWalk(int64_t i0, int64_t j0, int64_t side, int32_t nx, int32_t ny, const Visit& visit) {
    if (i0 >= nx || j0 >= ny) return;
    if (side == 1) return visit(j0 * nx + i0);
    const int64_t h = side / 2;
    zWalk(i0, j0, h, nx, ny, visit);
    zWalk(i0 + h, j0, h, nx, ny, visit);
    zWalk(i0, j0 + h, h, nx, ny, visit);
    zWalk(i0 + h, j0 + h, h, nx, ny, visit);
}

// The grid's enclosing power-of-two square cut into 4^depth blocks, each a
// contiguous stretch of the Z curve: enough blocks for the threads to share.
struct zBlocks {
    int64_t side = 1, blockSide = 1, count = 1;
    int depth = 0;

    zBlocks(int32_t nx, int32_t ny, int64_t shares) {
        while (side < nx || side < ny) side *= 2;
        blockSide = side;
        while (count < 8 * shares && blockSide > 1) blockSide /= 2, count *= 4, ++depth;
    }
    // Block b's cells in Z order.
    template <class Visit>
    void walk(int64_t b, int32_t nx, int32_t ny, const Visit& visit) const {
        int64_t i = 0, j = 0;
        for (int bit = 0; bit < depth; ++bit) {
            i |= ((b >> (2 * bit)) & 1) << bit;
            j |= ((b >> (2 * bit + 1)) & 1) << bit;
        }
        zWalk(i * blockSide, j * blockSide, blockSide, nx, ny, visit);
    }
};

// The items of one share of the boxes, in order.
struct boxShare {
    std::vector<int32_t> gridded, everywhere;
    itemBox extent{0, 0, 0, 0};
};

boxShare classify(const std::vector<itemBox>& boxes, int64_t begin, int64_t end) {
    boxShare s;
    for (int64_t k = begin; k < end; ++k) {
        const itemBox& b = boxes[size_t(k)];
        if (b.xMin > b.xMax || b.yMin > b.yMax) continue;
        if (!finiteBox(b)) {
            s.everywhere.push_back(static_cast<int32_t>(k));
            continue;
        }
        if (s.gridded.empty()) {
            s.extent = b;
        } else {
            s.extent.xMin = std::min(s.extent.xMin, b.xMin), s.extent.xMax = std::max(s.extent.xMax, b.xMax);
            s.extent.yMin = std::min(s.extent.yMin, b.yMin), s.extent.yMax = std::max(s.extent.yMax, b.yMax);
        }
        s.gridded.push_back(static_cast<int32_t>(k));
    }
    return s;
}

}  // namespace

// The cell ranges of each gridded item: columns c0..c1, rows r0..r1.
struct boxGrid::cellBounds {
    std::vector<int32_t> c0, c1, r0, r1;
};

boxGrid::boxGrid(const std::vector<itemBox>& boxes, shape layout, int threads) {
    const int64_t n = static_cast<int64_t>(boxes.size());
    const int64_t shares = shareCount(n, threads);
    std::vector<boxShare> parts(static_cast<size_t>(shares));
    forShares(n, shares,
              [&](int64_t p, int64_t begin, int64_t end) { parts[size_t(p)] = classify(boxes, begin, end); });
    std::vector<int32_t> gridded;
    bool first = true;
    for (const boxShare& s : parts) {
        gridded.insert(gridded.end(), s.gridded.begin(), s.gridded.end());
        everywhere_.insert(everywhere_.end(), s.everywhere.begin(), s.everywhere.end());
        if (s.gridded.empty()) continue;
        if (first) {
            x0_ = s.extent.xMin, x1_ = s.extent.xMax, y0_ = s.extent.yMin, y1_ = s.extent.yMax;
            first = false;
        } else {
            x0_ = std::min(x0_, s.extent.xMin), x1_ = std::max(x1_, s.extent.xMax);
            y0_ = std::min(y0_, s.extent.yMin), y1_ = std::max(y1_, s.extent.yMax);
        }
    }
    parts.clear();
    if (gridded.empty()) return;
    empty_ = false;
    magnitude_ = std::max({std::fabs(x0_), std::fabs(x1_), std::fabs(y0_), std::fabs(y1_)});
    chooseCells(static_cast<double>(gridded.size()), layout);
    fillCells(gridded, coarsenedBounds(boxes, gridded, layout, threads), threads);
}

// About one cell per item: a few items per cell for meshes of similar-sized
// elements, whatever the aspect ratio of the area.
void boxGrid::chooseCells(double target, shape layout) {
    const double w = x1_ - x0_, h = y1_ - y0_;
    const bool wide = w > 0 && std::isfinite(w), tall = h > 0 && std::isfinite(h);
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
}

// Items that span many cells (long thin elements, zig-zag polygons) could
// make the lists quadratic; coarsen until they stay linear.
boxGrid::cellBounds boxGrid::coarsenedBounds(const std::vector<itemBox>& boxes, const std::vector<int32_t>& gridded,
                                             shape layout, int threads) {
    const int64_t n = static_cast<int64_t>(gridded.size()), shares = shareCount(n, threads);
    cellBounds b{std::vector<int32_t>(gridded.size()), std::vector<int32_t>(gridded.size()),
                 std::vector<int32_t>(gridded.size()), std::vector<int32_t>(gridded.size())};
    std::vector<int64_t> coverage(static_cast<size_t>(shares));
    for (;;) {
        xScale_ = nx_ > 1 ? nx_ / (x1_ - x0_) : 0;
        yScale_ = ny_ > 1 ? ny_ / (y1_ - y0_) : 0;
        forShares(n, shares, [&](int64_t p, int64_t begin, int64_t end) {
            int64_t covered = 0;
            for (int64_t k = begin; k < end; ++k) {
                const itemBox& box = boxes[size_t(gridded[size_t(k)])];
                b.c0[k] = layout == shape::rows ? 0 : column(box.xMin);
                b.c1[k] = layout == shape::rows ? 0 : column(box.xMax);
                b.r0[k] = row(box.yMin);
                b.r1[k] = row(box.yMax);
                covered += int64_t(b.c1[k] - b.c0[k] + 1) * (b.r1[k] - b.r0[k] + 1);
            }
            coverage[size_t(p)] = covered;
        });
        const int64_t cells = int64_t(nx_) * ny_;
        const int64_t total = std::accumulate(coverage.begin(), coverage.end(), int64_t(0));
        if (total <= 8 * n + cells || cells == 1) return b;
        nx_ = (nx_ + 1) / 2;
        ny_ = (ny_ + 1) / 2;
    }
}

// Counting sort of the items into their cells' lists, the lists laid out in
// Z order of the cells. Each thread takes a range of cells and passes over
// all items in ascending order, so every list is ascending and the grid is
// the same whatever the number of threads.
void boxGrid::fillCells(const std::vector<int32_t>& gridded, const cellBounds& b, int threads) {
    const int64_t cells = int64_t(nx_) * ny_;
    const int64_t bands = std::min(shareCount(static_cast<int64_t>(gridded.size()), threads), cells);
    cellSpan_.assign(static_cast<size_t>(cells), span64{});
    const auto eachCell = [&](int64_t cLo, int64_t cHi, const auto& visit) {
        for (size_t k = 0; k < gridded.size(); ++k) {
            const int64_t jLo = std::max<int64_t>(b.r0[k], cLo / nx_),
                          jHi = std::min<int64_t>(b.r1[k], (cHi - 1) / nx_);
            for (int64_t j = jLo; j <= jHi; ++j) {
                const int64_t base = j * nx_;
                const int64_t iLo = std::max<int64_t>(b.c0[k], cLo - base),
                              iHi = std::min<int64_t>(b.c1[k], cHi - 1 - base);
                for (int64_t i = iLo; i <= iHi; ++i) visit(base + i, k);
            }
        }
    };
    forShares(cells, bands, [&](int64_t, int64_t cLo, int64_t cHi) {
        eachCell(cLo, cHi, [&](int64_t c, size_t) { ++cellSpan_[size_t(c)].end; });
    });
    // The lists' places: item counts summed along the Z curve, block by block.
    const zBlocks blocks(nx_, ny_, bands);
    std::vector<int64_t> blockStart(static_cast<size_t>(blocks.count) + 1, 0);
    forShares(blocks.count, bands, [&](int64_t, int64_t first, int64_t last) {
        for (int64_t k = first; k < last; ++k)
            blocks.walk(k, nx_, ny_, [&](int64_t c) { blockStart[size_t(k) + 1] += cellSpan_[size_t(c)].end; });
    });
    std::partial_sum(blockStart.begin(), blockStart.end(), blockStart.begin());
    forShares(blocks.count, bands, [&](int64_t, int64_t first, int64_t last) {
        for (int64_t k = first; k < last; ++k) {
            int64_t at = blockStart[size_t(k)];
            blocks.walk(k, nx_, ny_, [&](int64_t c) {
                span64& s = cellSpan_[size_t(c)];
                const int64_t count = s.end;
                s.begin = s.end = at;  // end advances as the list fills
                at += count;
            });
        }
    });
    items_.resize(static_cast<size_t>(blockStart.back()));
    forShares(cells, bands, [&](int64_t, int64_t cLo, int64_t cHi) {
        eachCell(cLo, cHi, [&](int64_t c, size_t k) { items_[size_t(cellSpan_[size_t(c)].end++)] = gridded[k]; });
    });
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
    const span64& s = cellSpan_[size_t(j) * nx_ + i];
    return {items_.data() + s.begin, size_t(s.end - s.begin)};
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
