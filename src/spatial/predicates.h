#pragma once
// Orientation signs that are right for any finite doubles: the geometric
// decisions of the section cut rest on them, so they must not depend on the
// size of the coordinates (projected meshes sit at millions of metres, where
// one rounding step is about 1e-9 m).
#include <cmath>

namespace nexolt {

// Sign of (bx - ax)(cy - ay) - (by - ay)(cx - ax): 1 when c lies left of the
// directed line a->b, -1 right of it, 0 on it. Exact for all finite inputs;
// 0 when any input is not finite. A floating-point filter with a proven error
// bound answers almost every call (inline: the section cut calls it up to four
// times per candidate face); the rest go to orient2dExact.
inline int orient2d(double ax, double ay, double bx, double by, double cx, double cy);

// The same sign by exact integer arithmetic on the six products of the
// expanded determinant (no filter, no rounding anywhere). Slow; exposed so
// the filter can be checked against it.
int orient2dExact(double ax, double ay, double bx, double by, double cx, double cy);

inline int orient2d(double ax, double ay, double bx, double by, double cx, double cy) {
    const double detLeft = (bx - ax) * (cy - ay);
    const double detRight = (by - ay) * (cx - ax);
    const double det = detLeft - detRight;
    const double detSum = std::fabs(detLeft) + std::fabs(detRight);
    // Rounding bound of the expression above (3 eps + 16 eps^2 of detSum, eps =
    // 2^-53), valid while no product overflows and both are far from the
    // subnormal range, where an absolute error of 2^-1075 is far below it.
    constexpr double eps = 0x1p-53;
    constexpr double bound = (3.0 + 16.0 * eps) * eps;
    if (detSum >= 0x1p-900 && detSum <= 0x1p1000) {
        const double margin = bound * detSum;
        if (det > margin) return 1;
        if (-det > margin) return -1;
    } else if (detSum == 0 && (bx == ax || cy == ay) && (by == ay || cx == ax)) {
        return 0;  // both products have a zero factor: the difference is exactly 0
    }
    return orient2dExact(ax, ay, bx, by, cx, cy);
}

}  // namespace nexolt
