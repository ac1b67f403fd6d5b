#pragma once
// Metric side of the mesh build: areas, Voronoi points, face geometry, the
// distances between Voronoi points across faces and the dual-cell areas.
#include <cstdint>

#include "mesh/mesh.h"

namespace nexolt {

struct xyPoint {
    double x = 0, y = 0;
};

// |sum (x[i] + x[i+1]) (y[i] - y[i+1])| / 2 over the closed polygon; 0 for n <= 0.
double polygonArea(const double* x, const double* y, int32_t n);

// Angle in [0, pi] between p1 - p2 and p3 - p4 (non-finite for a zero vector).
double segmentAngle(xyPoint p1, xyPoint p2, xyPoint p3, xyPoint p4);

// Centre of the circle through a, b and c (non-finite when they are collinear).
xyPoint circumcentre(xyPoint a, xyPoint b, xyPoint c);

// Orthogonal projection of p on the line through a and b.
xyPoint footPoint(xyPoint p, xyPoint a, xyPoint b);

// Build stages; each relies on the ones run before it by nxMesh::buildMesh.
// Voronoi points (computed or checked), orthogonality, faceAngleDeviation and
// the projected Voronoi points.
void buildVoronoi(nxMesh& m);
// Face midpoints, lengths, vectors and unit normals; throws "Voronoi point on
// face." when a normal has zero length.
void buildFaceGeometry(nxMesh& m);
// faceCentreDist and everything derived from it, and elemFaceDist.
void buildCentreDistances(nxMesh& m);
// Area of the dual cell around each interior node, from its star.
void buildNodeAreas(nxMesh& m);

}  // namespace nexolt
