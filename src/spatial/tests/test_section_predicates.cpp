#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "mesh/tests/mesh_fixtures.h"
#include "spatial/predicates.h"

using namespace nexolt;

namespace {

int naiveSign(double ax, double ay, double bx, double by, double cx, double cy) {
    const double d = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
    return (d > 0) - (d < 0);
}

int sign(int64_t v) { return (v > 0) - (v < 0); }

}  // namespace

// Points a few units in the last place around (0.5, 0.5) against the line
// through (12, 12) and (24, 24): the determinant is 12 (py - px), so the sign
// is that of j - i, which plain double arithmetic gets wrong on many of them.
TEST(Orient2d, NearlyCollinearPointsWhereDoublesFail) {
    const double ulp = 0x1p-53;
    int naiveWrong = 0;
    for (int i = 0; i < 64; ++i) {
        for (int j = 0; j < 64; ++j) {
            const double px = 0.5 + i * ulp, py = 0.5 + j * ulp;
            const int expected = (j > i) - (j < i);
            EXPECT_EQ(orient2d(12, 12, 24, 24, px, py), expected) << i << " " << j;
            EXPECT_EQ(orient2d(px, py, 12, 12, 24, 24), expected) << i << " " << j;  // cyclic
            EXPECT_EQ(orient2d(12, 12, px, py, 24, 24), -expected) << i << " " << j;
            naiveWrong += naiveSign(12, 12, 24, 24, px, py) != expected;
        }
    }
    EXPECT_GT(naiveWrong, 100);  // the cases do test something
}

// The sign does not change when the three points move together: small
// integer configurations in units of one rounding step at 6e6 (2^-30 m),
// placed at UTM offsets, with the third point up to 130 km away (all exact
// doubles, so only the placement differs).
TEST(Orient2d, TranslationInvariantAtUtmCoordinates) {
    const double step = 0x1p-30;
    const double offsets[][2] = {{0, 0}, {500000, 6000000}, {700000.0625, 200000.5}, {-6e6, 3.5e6}};
    fixtures::fixtureRandom rnd(11);
    for (int k = 0; k < 4000; ++k) {
        // a, b within a few steps, c along the line a->b scaled up (on it or just off it).
        const int64_t ax = int64_t(rnd.next() * 8), ay = int64_t(rnd.next() * 8);
        const int64_t bx = ax + int64_t(rnd.next() * 8), by = ay + int64_t(rnd.next() * 8);
        const int64_t scale = int64_t(1) << int(43 * (rnd.next() + 1) / 2);
        const int64_t cx = ax + (bx - ax) * scale + int64_t(rnd.next() * 2);
        const int64_t cy = ay + (by - ay) * scale + int64_t(rnd.next() * 2);
        const int expected = sign((bx - ax) * (cy - ay) - (by - ay) * (cx - ax));
        for (const auto& o : offsets) {
            const double x0 = o[0], y0 = o[1];
            ASSERT_EQ(orient2d(x0 + ax * step, y0 + ay * step, x0 + bx * step, y0 + by * step, x0 + cx * step,
                               y0 + cy * step),
                      expected)
                << k << " at " << x0 << ", " << y0;
        }
    }
}

// Near-collinear triples on float32-rounded coordinates at UTM size: the
// filter's answers agree with the exact sum wherever it gives one.
TEST(Orient2d, FilterAgreesWithTheExactSum) {
    fixtures::fixtureRandom rnd(5);
    for (int k = 0; k < 20000; ++k) {
        const double ax = double(float(500000 + 1e5 * rnd.next())), ay = double(float(6e6 + 1e5 * rnd.next()));
        const double bx = double(float(ax + 300 * rnd.next())), by = double(float(ay + 300 * rnd.next()));
        const double s = 4 * rnd.next();
        double cx = ax + s * (bx - ax), cy = ay + s * (by - ay);
        if (k % 3 == 0) cx = double(float(cx)), cy = double(float(cy));
        if (k % 3 == 1) cx = std::nextafter(cx, rnd.next() > 0 ? 1e300 : -1e300);
        ASSERT_EQ(orient2d(ax, ay, bx, by, cx, cy), orient2dExact(ax, ay, bx, by, cx, cy)) << k;
    }
}

TEST(Orient2d, ExtremeMagnitudesAndNonFinite) {
    const double big = 0x1p1000, tiny = 0x1p-600, inf = std::numeric_limits<double>::infinity();
    struct probe {
        double ax, ay, bx, by, cx, cy;
        int expected;
    };
    const probe probes[] = {
        // bx*cy - by*cx = 0 - 2^-1200: the product underflows in doubles
        {0, 0, 1, tiny, tiny, 0, -1},
        // 2^2000 - (2^1000 + 2^948) 2^1000 = -2^1948: the products overflow
        {0, 0, big, big + 0x1p948, big, big, -1},
        {0, 0, big, big, big, big, 0},
        // smallest subnormals
        {0, 0, 0x1p-1074, 0, 0, 0x1p-1074, 1},
        {0, 0, 0x1p-1074, 0x1p-1074, 0x1p-1073, 0x1p-1073, 0},
        // the largest doubles: every difference overflows
        {-1.7e308, -1.7e308, 1.7e308, 1.7e308, 1.7e308, -1.7e308, -1},
        {0, 0, 1, 1, NAN, 2, 0},
        {0, 0, 1, 1, inf, 2, 0},
    };
    for (const probe& p : probes) {
        EXPECT_EQ(orient2d(p.ax, p.ay, p.bx, p.by, p.cx, p.cy), p.expected) << p.bx << " " << p.cy;
        EXPECT_EQ(orient2dExact(p.ax, p.ay, p.bx, p.by, p.cx, p.cy), p.expected) << p.bx << " " << p.cy;
    }
}
