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
    ASSERT_GT(rows.rows(), 1);
    const boxGrid cells(boxes, boxGrid::shape::cells);
    ASSERT_GT(cells.rows(), 1);
    for (const double y : {0.0, tiny, 2 * tiny})
        for (int32_t k = 0; k < 2; ++k) {
            const bool inside = y >= boxes[size_t(k)].yMin && y <= boxes[size_t(k)].yMax;
            if (!inside) continue;
            EXPECT_TRUE(holds(rows.rowAt(y), k)) << "row at " << y << ", item " << k;
            EXPECT_TRUE(holds(cells.cellAt(0, y), k)) << "cell at " << y << ", item " << k;
        }
}
