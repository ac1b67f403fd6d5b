#pragma once
// Cutting a polyline at the faces of the horizontal mesh: which element each
// piece lies in and how far along the line the piece ends.
#include <cstdint>
#include <optional>
#include <vector>

#include "mesh/mesh.h"

namespace nexolt {

// Line-line intersection in determinant form: 0 when segment A (1-2) and
// segment B (3-4) meet (the point in xi, yi, stored before the range checks),
// -1 when the lines meet outside a segment, -2 when they are parallel.
int32_t segmentIntersect(double x1, double y1, double x2, double y2, double x3, double y3, double x4, double y4,
                         double& xi, double& yi, double tol);

struct sectionPieces {
    std::vector<int32_t> elems;  // element of each piece, -1 outside the mesh
    std::vector<double> dists;   // distance from the start to the end of each piece
};

// How the crossed faces are found: through the face grid, or by testing every
// face (the reference the grid must agree with).
enum class faceSearch { indexed, everyFace };

// The pieces of the segment from (x0, y0) to (x1, y1); never empty. A segment
// that crosses no face is one piece in the element holding its start, or
// outside the mesh (-1).
sectionPieces sectionSegment(const nxMesh& m, double x0, double y0, double x1, double y1,
                             faceSearch search = faceSearch::indexed);

// The pieces of the polyline through n points (none for n < 2), cumulative
// along the whole line; a vertex never splits a piece. Throws "line end elem
// != next line start elem in section. Not implemented." when two segments
// disagree about the element at their common vertex. The segments are cut on
// up to `threads` threads; the answer is the same for any count. On a lon/lat
// mesh longitudes are taken within 180 degrees of the first node's, for the
// polyline and (across 180 degrees) the mesh alike: either convention gives
// the same pieces, their distances measured the short way.
sectionPieces sectionPolyline(const nxMesh& m, int32_t n, const double* x, const double* y,
                              faceSearch search = faceSearch::indexed, int threads = 1);

// A handle's last cut, kept for ise2VMesh; empty until a cut is made.
using sectionCut = std::optional<sectionPieces>;

// The operation behind the export: cuts the polyline and makes the pieces the
// handle's last cut `last` (left unchanged on failure); returns their count.
int32_t sectionIntersecInit(const nxMesh& m, int32_t n, const double* x, const double* y, sectionCut& last,
                            int threads = 1);

}  // namespace nexolt
