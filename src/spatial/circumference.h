#pragma once
// The outer boundary of the mesh as a closed polygon of nodes, walked from
// boundary face to boundary face starting at the northernmost boundary node.
// Islands are not part of it. Where the boundary passes a node twice (parts
// touching at a corner, an island touching the outer boundary) the walk keeps
// to the outside of the mesh, so it traces the whole outer boundary of the
// part holding the top node and lists such a node once per pass.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"

namespace nexolt {

// Angle in [0, pi] at (x2, y2) between the segments to (x1, y1) and (x3, y3);
// not clamped, so coincident points give NaN. `signedAngle` is unused.
double angleBetweenLineSegments(double x1, double y1, double x2, double y2, double x3, double y3, bool signedAngle);

// Boundary faces in walking order. Throws the "cirmumference" messages (sic):
// handleMisuse for a mesh that was never built, damagedFile when the boundary
// through the top node does not close.
std::vector<int32_t> circumferenceFaces(const nxMesh& m);

// Node i starts face i of the walk; the polygon closes from the last node back
// to the first.
std::vector<int32_t> circumferenceNodeList(const nxMesh& m, const std::vector<int32_t>& faces);

// The coordinates of the walk's nodes, in its order.
struct circumferencePolygon {
    std::vector<double> x, y;
};

// The polygon, walked on first use and kept in the mesh's caches; nothing is
// kept when the walk fails.
const circumferencePolygon& meshCircumference(const nxMesh& m);

}  // namespace nexolt
