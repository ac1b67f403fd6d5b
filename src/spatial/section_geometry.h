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
int32_t sectionElemAt(nxMesh& m, double x, double y, bool indexed);

// 1 when element e lies left of the directed line from node a to node b, -1
// when right, 0 when a and b are not consecutive corners of e.
int32_t elemSide(const nxMesh& m, int32_t e, int32_t a, int32_t b);

// How element e meets the ray from its corner `node` through (px, py) (the
// ray must not be empty): 0 when the ray starts into its interior or runs
// along its edge that has e on the left; 1 when it runs along its edge that
// has e on the right; 2 when it leaves e (or node is not a corner of e).
int32_t wedgeRank(const nxMesh& m, int32_t e, int32_t node, double px, double py);

}  // namespace nexolt
