/*
 * Checks that a box grid never misses an item whose box holds the query point, and that its lists
 * don't depend on the thread count. One test uses an extent so small that scaling overflows; the
 * other compares threaded grids with a serial one on pseudo-random boxes and tests a sample of
 * points against every box directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "spatial/box_grid.h"

using namespace nexolt;

namespace {

bool holds(std::span<const int32_t> items, int32_t k) {
    return std::find(items.begin(), items.end(), k) != items.end();
}

}  // namespace

TEST(BoxGrid, ExtentsOfAFewSubnormalsKeepEveryItemFindable) {
    // The scale over such an extent is infinite, so the grid's lower edge
    // computes 0 x inf; the items there must still be found.
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<itemBox> boxes{{0, 0, tiny, tiny}, {0, tiny, tiny, 2 * tiny}};
    const boxGrid rows(boxes, boxGrid::shape::rows);
    // With a single row every item would share one list, and the lookups below would prove
    // nothing.
    ASSERT_GT(rows.rows(), 1);
    const boxGrid cells(boxes, boxGrid::shape::cells);
    ASSERT_GT(cells.rows(), 1);
    for (const double y : {0.0, tiny, 2 * tiny})
        for (int32_t k = 0; k < 2; ++k) {
            // Both bounds count as inside, so y = tiny, where the two boxes meet, must find both
            // items.
            const bool inside = y >= boxes[size_t(k)].yMin && y <= boxes[size_t(k)].yMax;
            if (!inside) continue;
            EXPECT_TRUE(holds(rows.rowAt(y), k)) << "row at " << y << ", item " << k;
            EXPECT_TRUE(holds(cells.cellAt(0, y), k)) << "cell at " << y << ", item " << k;
        }
}

TEST(BoxGrid, AnyThreadCountBuildsTheSameCellLists) {
    // Small and long boxes, some non-finite (listed apart) and some empty
    // (left out); enough of them to be split over threads.
    std::vector<itemBox> boxes;
    uint64_t state = 7;
    const auto next = [&] {
        // Unsigned overflow wraps by definition, so the sequence repeats on every run. The shift
        // keeps the top 53 bits, which a double holds exactly, and the factor brings them into [0,
        // 1).
        return double((state = state * 6364136223846793005ull + 1442695040888963407ull) >> 11) * 0x1p-53;
    };
    for (int k = 0; k < 60000; ++k) {
        const double x = 5.0e5 + 1000 * next(), y = 6.0e6 + 800 * next();
        const double w = k % 97 == 0 ? 300 * next() : 4 * next(), h = k % 89 == 0 ? 250 * next() : 4 * next();
        boxes.push_back({x, y, x + w, y + h});
        if (k % 1000 == 1) boxes.back().xMax = std::numeric_limits<double>::quiet_NaN();
        // Swapped bounds make xMin exceed xMax, so the box contains no point.
        if (k % 1000 == 2) std::swap(boxes.back().xMin, boxes.back().xMax);
    }
    for (const auto layout : {boxGrid::shape::cells, boxGrid::shape::rows}) {
        const boxGrid serial(boxes, layout, 1);
        ASSERT_GT(int64_t(serial.columns()) * serial.rows(), 1000);
        for (int threads : {2, 5, 16}) {
            const boxGrid grid(boxes, layout, threads);
            ASSERT_EQ(grid.columns(), serial.columns());
            ASSERT_EQ(grid.rows(), serial.rows());
            ASSERT_EQ(grid.everywhere(), serial.everywhere());
            for (int k = 0; k < 20000; ++k) {
                // Points reach 10 units below the smallest box origins, so lookups beyond the
                // grid's lower edges are compared too. The generator carries on between grids,
                // giving each one new points.
                const double x = 5.0e5 - 10 + 1020 * next(), y = 6.0e6 - 10 + 820 * next();
                const auto a = grid.cellAt(x, y), b = serial.cellAt(x, y);
                ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << threads << ": " << x << ", " << y;
                ASSERT_TRUE(std::is_sorted(a.begin(), a.end()));
                // Only the first 200 points are tested against all 60000 boxes, 12 million tests
                // per grid; all 20000 would take 1.2 billion.
                for (size_t i = 0; i < boxes.size() && k < 200; ++i) {
                    const itemBox& box = boxes[i];
                    // A NaN bound fails its comparison and swapped bounds can't both hold, so
                    // neither kind of box is demanded from the cell list.
                    if (x >= box.xMin && x <= box.xMax && y >= box.yMin && y <= box.yMax) {
                        ASSERT_TRUE(holds(a, int32_t(i))) << "item " << i << " missed at " << x << ", " << y;
                    }
                }
            }
        }
    }
}
