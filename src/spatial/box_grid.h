#pragma once
// A uniform bucket grid over axis-aligned boxes. The queries built on it only
// use it to narrow down candidates and then run the exact test on each, so
// the grid must never miss an item whose box holds the point: cell numbers
// come from one monotone function of the coordinate, used alike for boxes
// and for query points.
#include <cstdint>
#include <span>
#include <vector>

namespace nexolt {

struct itemBox {
    double xMin, yMin, xMax, yMax;
};

class boxGrid {
public:
    enum class shape { cells, rows };

    // Items with a non-finite box are candidates everywhere; items whose box
    // has xMin > xMax are left out altogether. `rows` makes a grid of
    // horizontal bands that each span all x (for ray tests across the plane).
    // Built on up to `threads` threads; the grid is the same for any count.
    boxGrid(const std::vector<itemBox>& boxes, shape layout, int threads = 1);

    // Items whose box may hold (x, y), ascending; empty outside the grid.
    std::span<const int32_t> cellAt(double x, double y) const;
    // Items whose box may hold a point at height y (rows layout), ascending.
    std::span<const int32_t> rowAt(double y) const;
    // Items listed apart because their box is not finite, ascending.
    const std::vector<int32_t>& everywhere() const { return everywhere_; }

    // Appends, unordered, the items of every cell that holds a point within
    // `band` of the segment, each once: `seen` (one bit per item, all clear on
    // entry) marks those appended; clear them with forget(). The segment must
    // be finite.
    void gatherAlongSegment(double ax, double ay, double bx, double by, double band, std::vector<int32_t>& out,
                            std::vector<uint64_t>& seen) const;
    static void forget(const std::vector<int32_t>& items, std::vector<uint64_t>& seen);

    int32_t columns() const { return nx_; }
    int32_t rows() const { return ny_; }
    // Largest absolute coordinate of the grid's extent.
    double magnitude() const { return magnitude_; }

private:
    int32_t column(double x) const;  // x within [x0_, x1_]
    int32_t row(double y) const;     // y within [y0_, y1_]
    std::span<const int32_t> cell(int32_t i, int32_t j) const;
    void chooseCells(double count, shape layout);
    struct cellBounds;
    cellBounds coarsenedBounds(const std::vector<itemBox>& boxes, const std::vector<int32_t>& gridded, shape layout,
                               int threads);
    void fillCells(const std::vector<int32_t>& gridded, const cellBounds& b, int threads);

    double x0_ = 0, x1_ = 0, y0_ = 0, y1_ = 0;
    double xScale_ = 0, yScale_ = 0;  // cells per unit
    double magnitude_ = 0;
    int32_t nx_ = 1, ny_ = 1;
    bool empty_ = true;
    // Cell j * nx_ + i lists items_[begin, end); the lists lie in items_ in
    // Z-curve (Morton) order of the cells, so neighbouring cells are near in memory.
    struct span64 {
        int64_t begin = 0, end = 0;
    };
    std::vector<span64> cellSpan_;
    std::vector<int32_t> items_;
    std::vector<int32_t> everywhere_;
};

}  // namespace nexolt
