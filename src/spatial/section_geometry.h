#pragma once
// Exact element tests for the section cut, built on orient2d: which element
// holds a point, on which side of a face an element lies, and which element a
// line enters when it leaves a mesh node in a given direction.
#include <cstdint>

#include "mesh/mesh.h"

namespace nexolt {

// The even-odd ray test of pointInPolygon with exact signs: a point on an
// edge shared by two elements is claimed by exactly one of them (the one on
// the +x side; for horizontal edges the one above), so the claims of a mesh
// without overlaps partition the area it covers.
bool elemClaimsExactly(const nxMesh& m, int32_t e, double x, double y);

// The first element, in element order, that claims the point; -1 if none.
// `indexed` narrows the search through the element grid, else every element
// is tested (the reference the grid must agree with).
int32_t sectionElemAt(const nxMesh& m, double x, double y, bool indexed);

// 1 when element e lies left of the directed line from node a to node b, -1
// when right, 0 when a and b are not consecutive corners of e.
int32_t elemSide(const nxMesh& m, int32_t e, int32_t a, int32_t b);

// How element e meets the ray from its corner `node` through (px, py) (the
// ray must not be empty).
enum class rayStart { inside, alongLeft, alongRight, outside };
// inside: the ray starts into e's interior; alongLeft / alongRight: it runs
// along an edge of e with e on its left / right; outside: it leaves e (or
// node is not a corner of e).
rayStart rayFromCorner(const nxMesh& m, int32_t e, int32_t node, double px, double py);

// Points on a face shared by two elements belong to the one on its +x side
// (above, for a horizontal face), as elemClaimsExactly decides: for a line
// running along a face from (x0, y0) to (x1, y1), whether that is the
// element on the line's left.
inline bool claimedFromTheLeft(double x0, double y0, double x1, double y1) { return y1 < y0 || (y1 == y0 && x1 > x0); }

}  // namespace nexolt
