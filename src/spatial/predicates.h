#pragma once
// Orientation signs that are right for any finite doubles: the geometric
// decisions of the section cut rest on them, so they must not depend on the
// size of the coordinates (projected meshes sit at millions of metres, where
// one rounding step is about 1e-9 m).

namespace nexolt {

// Sign of (bx - ax)(cy - ay) - (by - ay)(cx - ax): 1 when c lies left of the
// directed line a->b, -1 right of it, 0 on it. Exact for all finite inputs;
// 0 when any input is not finite. A floating-point filter with a proven error
// bound answers almost every call; the rest go to orient2dExact.
int orient2d(double ax, double ay, double bx, double by, double cx, double cy);

// The same sign by exact integer arithmetic on the six products of the
// expanded determinant (no filter, no rounding anywhere). Slow; exposed so
// the filter can be checked against it.
int orient2dExact(double ax, double ay, double bx, double by, double cx, double cy);

}  // namespace nexolt
