#pragma once
// Which element holds a point, and which is nearest. The answers are those of
// a plain scan over the elements in order with the polygon test below (the
// first element that claims the point); the bucket grid only narrows down the
// elements worth testing.
#include <cstdint>

#include "mesh/mesh.h"

namespace nexolt {

// Even-odd ray casting (PNPOLY) without tolerance: edge (i, j) with j the
// previous vertex flips the result when it straddles py (half-open) and px
// lies left of its crossing. No vertices: false.
bool pointInPolygon(int32_t n, const double* x, const double* y, double px, double py);

// Whether element e claims the point by pointInPolygon on its corners; a
// lon/lat element across 180 degrees (corners more than 180 degrees apart) is
// tested with its corners and the point as one run of longitudes around its
// first corner.
bool elemClaims(const nxMesh& m, int32_t e, double x, double y);

// For a lon/lat mesh, the copies x - 360 and x + 360 that lie within 180
// degrees of the mesh's longitudes (a point given in the other convention);
// returns how many were written. None for a projected mesh.
int32_t shiftedCopies(const nxMesh& m, double x, double copies[2]);

// The first element, in element order, that claims the point; else, for a
// lon/lat mesh, the first that claims one of its shifted copies; -1 if none.
// `threads` is what building the mesh's index on first use may take.
int32_t elemAtPoint(const nxMesh& m, double x, double y, int threads = 1);

// The operations behind pointElem and pointElemNearest. A mesh without
// elements answers -1 without building anything. pointElemNearestQuery with
// forceNearest 0 gives the containing element whenever one exists, else the
// element with the nearest centre; it never needs the circumference.
int32_t pointElemQuery(const nxMesh& m, double x, double y, int threads = 1);
int32_t pointElemNearestQuery(const nxMesh& m, double x, double y, int32_t forceNearest, int threads = 1);

}  // namespace nexolt
