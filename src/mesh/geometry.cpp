/*
 * Computes the geometry of a mesh: Voronoi points, orthogonality, projected coordinates, face
 * lengths and normals, centre distances and node areas. buildVoronoi has to run before the
 * functions that read elemVoronoiX and elemVoronoiY. The tables are sized first and then filled by
 * parallel loops in which an iteration writes just its own entries, so no locks are needed. Face
 * work on a lon/lat mesh first brings the points to one side of 180 degrees beside the face's
 * first node, then projects them in the zone of that face.
 */
#include "mesh/geometry.h"

#include <atomic>
#include <cmath>
#include <vector>

#include "mesh/build_parallel.h"
#include "support/kest_exception.h"
#include "support/utm.h"

namespace nexolt {

namespace {

// Degrees per radian as the model has always used it (not the exact value).
constexpr double degPerRad = 57.29578;
// Largest deviation from a right angle, in degrees, that still counts as orthogonal.
constexpr double orthogonalTolerance = 5.0;

double length(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// Coordinates as the mesh holds them, so degrees in a lon/lat mesh.
xyPoint givenVoronoi(const nxMesh& m, int32_t e) { return {m.elemVoronoiX[e], m.elemVoronoiY[e]}; }
xyPoint givenNode(const nxMesh& m, int32_t n) { return {m.nodeX[n], m.nodeY[n]}; }

// For a lon/lat mesh, p with its longitude taken within 180 degrees of the
// reference's, so lengths and angles across 180 degrees come out right;
// unchanged elsewhere.
xyPoint beside(const nxMesh& m, xyPoint p, xyPoint reference) {
    // With a reference of 179.5, a longitude of -179.5 becomes 180.5: one degree away instead of
    // 359.
    if (m.isLonLat) p.x = unwrapLongitude(p.x, reference.x);
    return p;
}

// Deviation from perpendicular of the link between the two Voronoi points of
// every inner face, in degrees.
std::vector<double> angleDeviation(const nxMesh& m) {
    std::vector<double> deviation;
    sizeFilled(m.buildThreads, deviation, size_t(m.nInnerFaces));
    forEachRange(m.buildThreads, m.nInnerFaces, [&](int64_t begin, int64_t end) {
        for (int32_t f = int32_t(begin); f < int32_t(end); ++f) {
            // One node serves as reference for the other three points, so the four share one
            // longitude range and both segments are comparable.
            const xyPoint p0 = givenNode(m, m.face2node[2 * f]);
            const xyPoint p1 = beside(m, givenNode(m, m.face2node[2 * f + 1]), p0);
            const xyPoint v0 = beside(m, givenVoronoi(m, m.face2elem[2 * f]), p0);
            const xyPoint v1 = beside(m, givenVoronoi(m, m.face2elem[2 * f + 1]), p0);
            // The angle runs from 0 to 180 degrees depending on which way the segments point; 80
            // and 100 both give a deviation of 10. Because degPerRad is rounded, an exact right
            // angle gives about 0.0000008, not 0.
            deviation[f] = std::fabs(90.0 - segmentAngle(p0, p1, v0, v1) * degPerRad);
        }
    });
    return deviation;
}

}  // namespace

// Sums a signed trapezoid per edge, the last edge closing back to the first corner, and drops the
// sign, so either direction round the polygon works. Corners (0,0), (1,0), (1,1), (0,1) add 0, -2,
// 0, 0 and give 1. One or two points give 0. The corners must be in order along the outline.
double polygonArea(const double* x, const double* y, int32_t n) {
    if (n <= 0) return 0.0;
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t k = i + 1 < n ? i + 1 : 0;
        sum += (x[i] + x[k]) * (y[i] - y[k]);
    }
    return std::fabs(sum) / 2.0;
}

// The angle in radians, 0 to pi, between the directions p2 to p1 and p4 to p3, from their dot
// product over the product of their lengths. Both segments need a length above zero, or the
// division is 0 by 0.
double segmentAngle(xyPoint p1, xyPoint p2, xyPoint p3, xyPoint p4) {
    const double ax = p1.x - p2.x, ay = p1.y - p2.y;
    const double bx = p3.x - p4.x, by = p3.y - p4.y;
    return std::acos((ax * bx + ay * by) / (length(ax, ay) * length(bx, by)));
}

// The divisor d is four times the signed area, so the order of the corners does not matter, but
// corners on one line make it zero. For (0,0), (2,0), (0,2), d is 8 and the result (1,1).
xyPoint circumcentre(xyPoint a, xyPoint b, xyPoint c) {
    const double d = 2.0 * (a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y));
    const double a2 = a.x * a.x + a.y * a.y, b2 = b.x * b.x + b.y * b.y, c2 = c.x * c.x + c.y * c.y;
    return {(a2 * (b.y - c.y) + b2 * (c.y - a.y) + c2 * (a.y - b.y)) / d,
            (a2 * (c.x - b.x) + b2 * (a.x - c.x) + c2 * (b.x - a.x)) / d};
}

// Projects p onto the line through a and b, which must differ. The factor t is not limited to
// 0..1, so the foot may lie beyond the segment: p (3,4) on (0,0)-(2,0) gives t = 1.5 and the foot
// (3,0).
xyPoint footPoint(xyPoint p, xyPoint a, xyPoint b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
    return {a.x + t * dx, a.y + t * dy};
}

void projectPoints(int threads, const std::vector<double>& x, const std::vector<double>& y, int32_t zone,
                   std::vector<double>& px, std::vector<double>& py) {
    // Replaces the contents of px and py before x and y are read, so the outputs must not be the
    // input vectors. y needs at least as many entries as x.
    sizeZeroedAll(threads, x.size(), px, py);
    forEachRange(threads, int64_t(x.size()), [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) lonLat2utmInZone(x[i], y[i], zone, px[i], py[i]);
    });
}

namespace {

// Whether the given Voronoi points of element e lie within the tolerance of orthogonal to its inner faces.
bool orthogonalElement(const nxMesh& m, const std::vector<double>& deviation, int32_t e) {
    // An element's inner faces stand first among its slots in elem2face. The loop must stop after
    // them, as deviation has entries for inner faces only. An element without inner faces counts
    // as orthogonal.
    const int32_t off = m.elemNodeOffset[e];
    for (int32_t k = 0; k < m.elemNInnerFaces[e]; ++k)
        if (deviation[m.elem2face[off + k]] > orthogonalTolerance) return false;
    return true;
}

double rightAngle() { return std::atan(1.0) * 4.0 * 0.5; }

// The circumcentre of a triangle whose angles are all below 90 degrees, else
// the centre; returns whether the circumcentre serves.
bool derivedVoronoi(const nxMesh& m, int32_t e, double right, xyPoint& v) {
    const xyPoint centre{m.elemCentreX[e], m.elemCentreY[e]};
    v = centre;
    // Other shapes keep the centre, and that is not reported as a fallback.
    if (m.elemNodeCount[e] != 3) return true;
    const int32_t* nodes = &m.elem2node[m.elemNodeOffset[e]];
    const xyPoint p0 = givenNode(m, nodes[0]);
    const xyPoint p[3] = {p0, beside(m, givenNode(m, nodes[1]), p0), beside(m, givenNode(m, nodes[2]), p0)};
    v = circumcentre(p[0], p[1], p[2]);
    // A changed longitude means the triangle spans 180 degrees and v.x lies in the range of p0;
    // longitudeFrom rebases it on the mesh's xMin. Otherwise v.x stays as computed.
    if (p[1].x != m.nodeX[nodes[1]] || p[2].x != m.nodeX[nodes[2]]) v.x = longitudeFrom(v.x, m.xMin);
    // A circumcentre outside the triangle (an angle of 90 degrees or more) cannot serve; fall back to the centre.
    for (int j = 0; j < 3; ++j) {
        // Measures the angle at corner j between its two edges. Exactly 90 degrees falls back as
        // well: the circumcentre then lies on the longest edge, and on a boundary face the normal
        // would have no length.
        if (segmentAngle(p[j], p[(j + 2) % 3], p[j], p[(j + 1) % 3]) >= right) {
            v = centre;
            return false;
        }
    }
    return true;
}

void deriveVoronoiPoints(nxMesh& m, int32_t nElems) {
    const double right = rightAngle();
    sizeZeroedAll(m.buildThreads, size_t(nElems), m.elemVoronoiX, m.elemVoronoiY);
    forEachRange(m.buildThreads, nElems, [&](int64_t begin, int64_t end) {
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e) {
            xyPoint v;
            derivedVoronoi(m, e, right, v);
            // Going through float drops digits, 0.1 becoming about 0.1000000015, so geometry built
            // later from these points starts from the rounded values.
            if (m.voronoiAsStored) v = {double(float(v.x)), double(float(v.y))};
            m.elemVoronoiX[e] = v.x;
            m.elemVoronoiY[e] = v.y;
        }
    });
}

// Elements whose derived Voronoi point is their circumcentre; whether any triangle fell back to its centre.
bool markDerivedOrthogonal(const nxMesh& m, std::vector<uint8_t>& orthogonal) {
    const double right = rightAngle();
    // Several threads may set this, and it only goes from false to true, so their order is
    // irrelevant and relaxed stores are enough.
    std::atomic<bool> obtuse{false};
    forEachRange(m.buildThreads, m.nElems, [&](int64_t begin, int64_t end) {
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e) {
            // Other shapes keep the 0 that makeOrthogonality filled in and do not touch the flag,
            // which therefore speaks of triangles alone.
            if (m.elemNodeCount[e] != 3) continue;
            xyPoint v;
            const bool serves = derivedVoronoi(m, e, right, v);
            orthogonal[e] = serves ? 1 : 0;
            if (!serves) obtuse.store(true, std::memory_order_relaxed);
        }
    });
    return obtuse.load();
}

}  // namespace

void buildVoronoi(nxMesh& m) {
    // Must be recorded before hasVoronoiPoints is set below. On a second call the points would
    // pass for given ones and voronoiDerived would turn false.
    m.voronoiDerived = !m.hasVoronoiPoints;
    if (m.voronoiDerived) deriveVoronoiPoints(m, m.nElems > 0 ? m.nElems : 0);
    m.hasVoronoiPoints = true;
}

orthogonalityTable makeOrthogonality(const nxMesh& m) {
    orthogonalityTable t;
    const int32_t nElems = m.nElems > 0 ? m.nElems : 0;
    sizeFilled(m.buildThreads, t.elemOrthogonal, size_t(nElems));
    if (nElems == 0) return t;
    t.faceAngleDeviation = angleDeviation(m);
    // Derived points are judged by the triangle's shape, recomputed from its nodes; given points
    // by the angle tolerance at their inner faces. The deviations are filled either way.
    if (m.voronoiDerived) {
        if (markDerivedOrthogonal(m, t.elemOrthogonal)) t.allOrthogonal = false;
        return t;
    }
    forEachRange(m.buildThreads, nElems, [&](int64_t begin, int64_t end) {
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e)
            t.elemOrthogonal[e] = orthogonalElement(m, t.faceAngleDeviation, e);
    });
    // Gathers the shared flag on one thread after the parallel loop, whose threads write separate
    // bytes.
    for (int32_t e = 0; e < nElems; ++e)
        if (!t.elemOrthogonal[e]) t.allOrthogonal = false;
    return t;
}

projectedTable makeProjected(const nxMesh& m) {
    projectedTable t;
    // The table stays empty for other meshes. The points below all use the mesh's single zone, so
    // that distances between them make sense; faceGeometry uses a zone per face instead.
    if (!m.isLonLat) return t;
    projectPoints(m.buildThreads, m.nodeX, m.nodeY, m.utmZone, t.nodeX, t.nodeY);
    projectPoints(m.buildThreads, m.elemVoronoiX, m.elemVoronoiY, m.utmZone, t.voronoiX, t.voronoiY);
    return t;
}

// Has one entry per slot of elem2node, so elemNodeOffset and elemNodeCount index it too. A node's
// coordinates are repeated for each element that uses it.
elemCornerTable makeElemCorners(const nxMesh& m) {
    elemCornerTable t;
    sizeZeroedAll(m.buildThreads, m.elem2node.size(), t.elemNodeX, t.elemNodeY);
    forEachRange(m.buildThreads, int64_t(m.elem2node.size()), [&](int64_t begin, int64_t end) {
        for (int64_t s = begin; s < end; ++s) {
            t.elemNodeX[s] = m.nodeX[m.elem2node[s]];
            t.elemNodeY[s] = m.nodeY[m.elem2node[s]];
        }
    });
    return t;
}

namespace {

// The points face f's geometry is made of, in given coordinates: its nodes,
// its first element's Voronoi point v0 and the point s the normal points to
// (the neighbour's Voronoi point, or the face itself).
struct faceFrame {
    xyPoint p0, p1, v0, s;
    // Stays in given coordinates even when the points above are projected, since the zone is
    // derived from it.
    double midX = 0, midY = 0;
};

faceFrame frameOf(const nxMesh& m, int32_t f) {
    faceFrame r;
    r.p0 = givenNode(m, m.face2node[2 * f]);
    const xyPoint given1 = givenNode(m, m.face2node[2 * f + 1]);
    r.p1 = beside(m, given1, r.p0);
    r.v0 = beside(m, givenVoronoi(m, m.face2elem[2 * f]), r.p0);
    r.midX = (r.p0.x + r.p1.x) / 2.0;
    r.midY = (r.p0.y + r.p1.y) / 2.0;
    if (r.p1.x != given1.x) r.midX = longitudeFrom(r.midX, m.xMin);
    // Faces below nInnerFaces have a second element; the others take the foot of v0 on the face's
    // line, which makes their normal perpendicular to the face.
    r.s = f < m.nInnerFaces ? beside(m, givenVoronoi(m, m.face2elem[2 * f + 1]), r.p0) : footPoint(r.v0, r.p0, r.p1);
    return r;
}

// Lengths and directions of a lon/lat face are taken in the zone of the face
// itself, where the projection distorts them least.
int32_t faceZone(const faceFrame& r) { return lon2utmZone(r.midX, r.midY); }

void project(xyPoint& p, int32_t zone) { lonLat2utmInZone(p.x, p.y, zone, p.x, p.y); }

// The normal of face f before it is scaled to unit length.
xyPoint rawNormal(const nxMesh& m, faceFrame r) {
    // The frame is a copy, so projecting it affects no one else. The zone is the one faceGeometry
    // uses, so checkFaceNormals and faceGeometry judge the same vector.
    if (m.isLonLat) {
        const int32_t zone = faceZone(r);
        project(r.v0, zone);
        project(r.s, zone);
    }
    return {r.s.x - r.v0.x, r.s.y - r.v0.y};
}

[[noreturn]] void voronoiOnFace() {
    throw KestException("Voronoi point on face." + errorSuffix(), errorKind::damagedFile);
}

void faceGeometry(const nxMesh& m, int32_t f, faceGeometryTable& t) {
    faceFrame r = frameOf(m, f);
    // Stored before the projection, so in a lon/lat mesh the midpoint is in degrees while the
    // lengths below are in projected units.
    t.faceMidX[f] = r.midX;
    t.faceMidY[f] = r.midY;
    if (m.isLonLat) {
        const int32_t zone = faceZone(r);
        for (xyPoint* p : {&r.p0, &r.p1, &r.v0, &r.s}) project(*p, zone);
    }
    const double dx = r.p1.x - r.p0.x, dy = r.p1.y - r.p0.y;
    t.faceLength[f] = length(dx, dy);
    t.faceDx[f] = dx;
    t.faceDy[f] = dy;
    const double nx = r.s.x - r.v0.x, ny = r.s.y - r.v0.y;
    // Must precede the division by len. It strikes when two neighbours share a Voronoi point or
    // when a boundary element's point lies on its face. Otherwise a normal of (3,4) is scaled by 5
    // to (0.6,0.8).
    if (nx == 0.0 && ny == 0.0) voronoiOnFace();
    const double len = length(nx, ny);
    t.faceNormalX[f] = nx / len;
    t.faceNormalY[f] = ny / len;
}

}  // namespace

// Gives the same midpoint as frameOf but reads no elements or Voronoi points, so it can be used
// before those exist; keep the two in step. Nodes at 179 and -179 become 179 and 181, with the
// middle at 180.
xyPoint faceMidpoint(const nxMesh& m, int32_t f) {
    const xyPoint p0 = givenNode(m, m.face2node[2 * f]);
    const xyPoint given1 = givenNode(m, m.face2node[2 * f + 1]);
    const xyPoint p1 = beside(m, given1, p0);
    xyPoint mid{(p0.x + p1.x) / 2.0, (p0.y + p1.y) / 2.0};
    if (p1.x != given1.x) mid.x = longitudeFrom(mid.x, m.xMin);
    return mid;
}

// Computes what faceGeometry stores in faceLength, for one face and without a table. It goes
// through frameOf, so the Voronoi points must be there already.
double faceLengthOf(const nxMesh& m, int32_t f) {
    faceFrame r = frameOf(m, f);
    if (m.isLonLat) {
        const int32_t zone = faceZone(r);
        project(r.p0, zone);
        project(r.p1, zone);
    }
    return length(r.p1.x - r.p0.x, r.p1.y - r.p0.y);
}

// Runs the zero-normal test of faceGeometry without storing anything, so a bad mesh can be refused
// before the tables are built.
void checkFaceNormals(const nxMesh& m) {
    forEachRange(m.buildThreads, m.nFaces, [&](int64_t begin, int64_t end) {
        for (int32_t f = int32_t(begin); f < int32_t(end); ++f) {
            const xyPoint n = rawNormal(m, frameOf(m, f));
            if (n.x == 0.0 && n.y == 0.0) voronoiOnFace();
        }
    });
}

faceGeometryTable makeFaceGeometry(const nxMesh& m) {
    faceGeometryTable t;
    sizeZeroedAll(m.buildThreads, size_t(m.nFaces), t.faceMidX, t.faceMidY, t.faceLength, t.faceDx, t.faceDy,
                  t.faceNormalX, t.faceNormalY);
    forEachRange(m.buildThreads, m.nFaces, [&](int64_t begin, int64_t end) {
        for (int32_t f = int32_t(begin); f < int32_t(end); ++f) faceGeometry(m, f, t);
    });
    return t;
}

centreDistanceTable makeCentreDistances(const nxMesh& m) {
    centreDistanceTable t;
    const int32_t nFaces = m.nFaces;
    // Works in projected coordinates of the mesh, not in a zone per face, so these distances can
    // differ slightly from lengths in faceGeometryTable on a lon/lat mesh.
    const std::vector<double>& px = m.projX();
    const std::vector<double>& py = m.projY();
    const std::vector<double>& vx = m.vorProjX();
    const std::vector<double>& vy = m.vorProjY();
    sizeZeroedAll(m.buildThreads, size_t(nFaces), t.faceCentreDist, t.faceCentreDx, t.faceCentreDy);
    sizeFilled(m.buildThreads, t.faceSideDist, 2 * static_cast<size_t>(nFaces));
    forEachRange(m.buildThreads, nFaces, [&](int64_t begin, int64_t end) {
        for (int32_t f = int32_t(begin); f < int32_t(end); ++f) {
            const int32_t a = m.face2node[2 * f], b = m.face2node[2 * f + 1];
            const xyPoint p0{px[a], py[a]}, p1{px[b], py[b]};
            const int32_t e0 = m.face2elem[2 * f];
            const xyPoint v0{vx[e0], vy[e0]};
            if (f < m.nInnerFaces) {
                const int32_t e1 = m.face2elem[2 * f + 1];
                const double dx = v0.x - vx[e1], dy = v0.y - vy[e1];
                const double d = length(dx, dy);
                t.faceCentreDist[f] = d;
                t.faceCentreDx[f] = std::fabs(dx);
                t.faceCentreDy[f] = std::fabs(dy);
                const double fx = p1.x - p0.x, fy = p1.y - p0.y;
                // Cross product over face length: the perpendicular distance from v0 to the face's
                // line. For a face (0,0)-(0,2) with Voronoi points (-1,1) and (2,1), d is 3 and
                // side is 1.
                const double side = std::fabs((v0.x - p0.x) * fy - (v0.y - p0.y) * fx) / length(fx, fy);
                t.faceSideDist[2 * f] = side;
                // The second side takes the rest of d, here 2, so both sides add up to
                // faceCentreDist even if the link is not perpendicular to the face.
                t.faceSideDist[2 * f + 1] = d - side;
            } else {
                // A boundary face mirrors the element's Voronoi point across the face.
                const xyPoint foot = footPoint(v0, p0, p1);
                // A point 1.5 from the face gives a centre distance of 3 and 1.5 on either side.
                const double s = length(v0.x - foot.x, v0.y - foot.y);
                t.faceSideDist[2 * f] = s;
                t.faceCentreDist[f] = 2.0 * s;
                t.faceSideDist[2 * f + 1] = 2.0 * s - s;
                t.faceCentreDx[f] = 2.0 * std::fabs(v0.x - foot.x);
                t.faceCentreDy[f] = 2.0 * std::fabs(v0.y - foot.y);
            }
        }
    });
    // Has to follow the face loop, whose faceSideDist it reads. Each element slot takes side 0 if
    // the element is the face's first, otherwise side 1.
    sizeFilled(m.buildThreads, t.elemFaceDist, m.elem2face.size());
    forEachRange(m.buildThreads, m.nElems, [&](int64_t begin, int64_t end) {
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e) {
            const int32_t off = m.elemNodeOffset[e];
            for (int32_t k = 0; k < m.elemNodeCount[e]; ++k) {
                const int32_t f = m.elem2face[off + k];
                t.elemFaceDist[off + k] = m.face2elem[2 * f] == e ? t.faceSideDist[2 * f] : t.faceSideDist[2 * f + 1];
            }
        }
    });
    return t;
}

// Needs nodeFaceOffset, nodeFaceCount and node2elem filled in t beforehand, with the elements in
// order round each node, because their Voronoi points are the polygon's corners.
void fillNodeAreas(const nxMesh& m, nodeStarTable& t) {
    sizeFilled(m.buildThreads, t.nodeArea, m.nNodes);
    const std::vector<double>& vx = m.vorProjX();
    const std::vector<double>& vy = m.vorProjY();
    forEachRange(m.buildThreads, m.nNodes, [&](int64_t begin, int64_t end) {
        // Scratch space of this part alone, reused from node to node to save allocations.
        std::vector<double> x, y;
        for (int32_t i = int32_t(begin); i < int32_t(end); ++i) {
            // Nodes with a nonzero code keep the area 0 set above.
            if (m.nodeCode[i] != 0) continue;
            const int32_t off = t.nodeFaceOffset[i], n = t.nodeFaceCount[i];
            x.resize(n);
            y.resize(n);
            bool valid = true;
            for (int32_t k = 0; k < n; ++k) {
                const int32_t e = t.node2elem[off + k];
                if (e < 0 || e >= m.nElems) {
                    valid = false;  // only in meshes with faces shared by more than two elements
                    break;
                }
                x[k] = vx[e];
                y[k] = vy[e];
            }
            // A node with an element index out of range also keeps 0, as its polygon is
            // incomplete.
            if (valid) t.nodeArea[i] = polygonArea(x.data(), y.data(), n);
        }
    });
}

}  // namespace nexolt
