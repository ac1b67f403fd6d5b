#pragma once
// Metric side of the mesh: areas, Voronoi points, face geometry, the distances
// between Voronoi points across faces, orthogonality and the dual-cell areas.
#include <cstdint>
#include <vector>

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

// (px, py) = the lon/lat points (x, y) projected into one UTM zone, on `threads` threads.
void projectPoints(int threads, const std::vector<double>& x, const std::vector<double>& y, int32_t zone,
                   std::vector<double>& px, std::vector<double>& py);

// Midpoint of face f in given coordinates.
xyPoint faceMidpoint(const nxMesh& m, int32_t f);

// faceGeometry().faceLength[f], without the table.
double faceLengthOf(const nxMesh& m, int32_t f);

// Stages of nxMesh::buildMesh, after the faces exist.
// Derives the Voronoi points when none are given.
void buildVoronoi(nxMesh& m);
// Throws "Voronoi point on face." for the first face whose normal has zero
// length, as the face geometry would meet it.
void checkFaceNormals(const nxMesh& m);

// Derived tables of a built mesh.
faceGeometryTable makeFaceGeometry(const nxMesh& m);
centreDistanceTable makeCentreDistances(const nxMesh& m);
orthogonalityTable makeOrthogonality(const nxMesh& m);
projectedTable makeProjected(const nxMesh& m);
elemCornerTable makeElemCorners(const nxMesh& m);
// Area of the dual cell around each interior node, from its star.
void fillNodeAreas(const nxMesh& m, nodeStarTable& stars);

}  // namespace nexolt
