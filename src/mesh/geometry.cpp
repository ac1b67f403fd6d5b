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

xyPoint givenVoronoi(const nxMesh& m, int32_t e) { return {m.elemVoronoiX[e], m.elemVoronoiY[e]}; }
xyPoint givenNode(const nxMesh& m, int32_t n) { return {m.nodeX[n], m.nodeY[n]}; }

// For a lon/lat mesh, p with its longitude taken within 180 degrees of the
// reference's, so lengths and angles across 180 degrees come out right;
// unchanged elsewhere.
xyPoint beside(const nxMesh& m, xyPoint p, xyPoint reference) {
    if (m.isLonLat) p.x = unwrapLongitude(p.x, reference.x);
    return p;
}

// Deviation from perpendicular of the link between the two Voronoi points of
// every inner face, in degrees.
void buildAngleDeviation(nxMesh& m) {
    sizeFilled(m.faceAngleDeviation, m.nInnerFaces);
    forEachRange(m.nInnerFaces, [&](int64_t begin, int64_t end) {
        for (int32_t f = int32_t(begin); f < int32_t(end); ++f) {
            const xyPoint p0 = givenNode(m, m.face2node[2 * f]);
            const xyPoint p1 = beside(m, givenNode(m, m.face2node[2 * f + 1]), p0);
            const xyPoint v0 = beside(m, givenVoronoi(m, m.face2elem[2 * f]), p0);
            const xyPoint v1 = beside(m, givenVoronoi(m, m.face2elem[2 * f + 1]), p0);
            m.faceAngleDeviation[f] = std::fabs(90.0 - segmentAngle(p0, p1, v0, v1) * degPerRad);
        }
    });
}

}  // namespace

double polygonArea(const double* x, const double* y, int32_t n) {
    if (n <= 0) return 0.0;
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t k = i + 1 < n ? i + 1 : 0;
        sum += (x[i] + x[k]) * (y[i] - y[k]);
    }
    return std::fabs(sum) / 2.0;
}

double segmentAngle(xyPoint p1, xyPoint p2, xyPoint p3, xyPoint p4) {
    const double ax = p1.x - p2.x, ay = p1.y - p2.y;
    const double bx = p3.x - p4.x, by = p3.y - p4.y;
    return std::acos((ax * bx + ay * by) / (length(ax, ay) * length(bx, by)));
}

xyPoint circumcentre(xyPoint a, xyPoint b, xyPoint c) {
    const double d = 2.0 * (a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y));
    const double a2 = a.x * a.x + a.y * a.y, b2 = b.x * b.x + b.y * b.y, c2 = c.x * c.x + c.y * c.y;
    return {(a2 * (b.y - c.y) + b2 * (c.y - a.y) + c2 * (a.y - b.y)) / d,
            (a2 * (c.x - b.x) + b2 * (a.x - c.x) + c2 * (b.x - a.x)) / d};
}

xyPoint footPoint(xyPoint p, xyPoint a, xyPoint b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
    return {a.x + t * dx, a.y + t * dy};
}

namespace {

// Whether the given Voronoi points of element e lie within the tolerance of orthogonal to its inner faces.
bool orthogonalElement(const nxMesh& m, int32_t e) {
    const int32_t off = m.elemNodeOffset[e];
    for (int32_t k = 0; k < m.elemNInnerFaces[e]; ++k)
        if (m.faceAngleDeviation[m.elem2face[off + k]] > orthogonalTolerance) return false;
    return true;
}

// The circumcentre of a triangle whose angles are all below 90 degrees, else
// the centre; returns whether the circumcentre serves.
bool derivedVoronoi(const nxMesh& m, int32_t e, double rightAngle, xyPoint& v) {
    const xyPoint centre{m.elemCentreX[e], m.elemCentreY[e]};
    v = centre;
    if (m.elemNodeCount[e] != 3) return true;
    const int32_t* nodes = &m.elem2node[m.elemNodeOffset[e]];
    const xyPoint p0 = givenNode(m, nodes[0]);
    const xyPoint p[3] = {p0, beside(m, givenNode(m, nodes[1]), p0), beside(m, givenNode(m, nodes[2]), p0)};
    v = circumcentre(p[0], p[1], p[2]);
    if (p[1].x != m.nodeX[nodes[1]] || p[2].x != m.nodeX[nodes[2]]) v.x = longitudeFrom(v.x, m.xMin);
    // A circumcentre outside the triangle (an angle of 90 degrees or more) cannot serve; fall back to the centre.
    for (int j = 0; j < 3; ++j) {
        if (segmentAngle(p[j], p[(j + 2) % 3], p[j], p[(j + 1) % 3]) >= rightAngle) {
            v = centre;
            return false;
        }
    }
    return true;
}

void deriveVoronoiPoints(nxMesh& m, int32_t nElems) {
    const double rightAngle = std::atan(1.0) * 4.0 * 0.5;
    sizeZeroedAll(size_t(nElems), m.elemVoronoiX, m.elemVoronoiY);
    std::atomic<bool> obtuse{false};
    forEachRange(nElems, [&](int64_t begin, int64_t end) {
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e) {
            xyPoint v;
            const bool serves = derivedVoronoi(m, e, rightAngle, v);
            if (m.elemNodeCount[e] == 3) m.elemOrthogonal[e] = serves ? 1 : 0;
            if (!serves) obtuse.store(true, std::memory_order_relaxed);
            if (m.voronoiAsStored) v = {double(float(v.x)), double(float(v.y))};
            m.elemVoronoiX[e] = v.x;
            m.elemVoronoiY[e] = v.y;
        }
    });
    if (obtuse.load()) m.allOrthogonal = false;
}

}  // namespace

void buildVoronoi(nxMesh& m) {
    const int32_t nElems = m.nElems > 0 ? m.nElems : 0;
    m.allOrthogonal = true;
    sizeFilled(m.elemOrthogonal, nElems);
    if (m.hasVoronoiPoints) {
        buildAngleDeviation(m);
        forEachRange(nElems, [&](int64_t begin, int64_t end) {
            for (int32_t e = int32_t(begin); e < int32_t(end); ++e) m.elemOrthogonal[e] = orthogonalElement(m, e);
        });
        for (int32_t e = 0; e < nElems; ++e)
            if (!m.elemOrthogonal[e]) m.allOrthogonal = false;
    } else {
        deriveVoronoiPoints(m, nElems);
        buildAngleDeviation(m);
        m.hasVoronoiPoints = true;
    }
    if (m.isLonLat) {
        sizeZeroedAll(size_t(nElems), m.elemVoronoiXUtm, m.elemVoronoiYUtm);
        forEachRange(nElems, [&](int64_t begin, int64_t end) {
            for (int64_t e = begin; e < end; ++e)
                lonLat2utmInZone(m.elemVoronoiX[e], m.elemVoronoiY[e], m.utmZone, m.elemVoronoiXUtm[e],
                                 m.elemVoronoiYUtm[e]);
        });
    } else {
        m.elemVoronoiXUtm.clear();
        m.elemVoronoiYUtm.clear();
    }
}

namespace {

// Mid-point, length, direction and unit normal of face f.
void faceGeometry(nxMesh& m, int32_t f) {
    xyPoint p0 = givenNode(m, m.face2node[2 * f]);
    const xyPoint given1 = givenNode(m, m.face2node[2 * f + 1]);
    xyPoint p1 = beside(m, given1, p0);
    xyPoint v0 = beside(m, givenVoronoi(m, m.face2elem[2 * f]), p0);
    double midX = (p0.x + p1.x) / 2.0;
    const double midY = (p0.y + p1.y) / 2.0;
    if (p1.x != given1.x) midX = longitudeFrom(midX, m.xMin);
    m.faceMidX[f] = midX;
    m.faceMidY[f] = midY;
    // Where the normal points: the neighbour's Voronoi point, or the face itself.
    xyPoint s = f < m.nInnerFaces ? beside(m, givenVoronoi(m, m.face2elem[2 * f + 1]), p0) : footPoint(v0, p0, p1);
    if (m.isLonLat) {
        // Lengths and directions in the zone of the face itself, where the
        // projection distorts them least.
        const int32_t zone = lon2utmZone(midX, midY);
        lonLat2utmInZone(p0.x, p0.y, zone, p0.x, p0.y);
        lonLat2utmInZone(p1.x, p1.y, zone, p1.x, p1.y);
        lonLat2utmInZone(v0.x, v0.y, zone, v0.x, v0.y);
        lonLat2utmInZone(s.x, s.y, zone, s.x, s.y);
    }
    const double dx = p1.x - p0.x, dy = p1.y - p0.y;
    m.faceLength[f] = length(dx, dy);
    m.faceDx[f] = dx;
    m.faceDy[f] = dy;
    const double nx = s.x - v0.x, ny = s.y - v0.y;
    if (nx == 0.0 && ny == 0.0) throw KestException("Voronoi point on face." + errorSuffix(), errorKind::damagedFile);
    const double len = length(nx, ny);
    m.faceNormalX[f] = nx / len;
    m.faceNormalY[f] = ny / len;
}

}  // namespace

void buildFaceGeometry(nxMesh& m) {
    const int32_t nFaces = m.nFaces;
    sizeZeroedAll(size_t(nFaces), m.faceMidX, m.faceMidY, m.faceLength, m.faceDx, m.faceDy, m.faceNormalX,
                  m.faceNormalY);
    forEachRange(nFaces, [&](int64_t begin, int64_t end) {
        for (int32_t f = int32_t(begin); f < int32_t(end); ++f) faceGeometry(m, f);
    });
}

void buildCentreDistances(nxMesh& m) {
    const int32_t nFaces = m.nFaces;
    const std::vector<double>& px = m.projX();
    const std::vector<double>& py = m.projY();
    const std::vector<double>& vx = m.vorProjX();
    const std::vector<double>& vy = m.vorProjY();
    sizeZeroedAll(size_t(nFaces), m.faceCentreDist, m.faceCentreDistInv, m.faceCentreDx, m.faceCentreDy);
    sizeFilled(m.faceSideDist, 2 * static_cast<size_t>(nFaces));
    forEachRange(nFaces, [&](int64_t begin, int64_t end) {
        for (int32_t f = int32_t(begin); f < int32_t(end); ++f) {
            const int32_t a = m.face2node[2 * f], b = m.face2node[2 * f + 1];
            const xyPoint p0{px[a], py[a]}, p1{px[b], py[b]};
            const int32_t e0 = m.face2elem[2 * f];
            const xyPoint v0{vx[e0], vy[e0]};
            if (f < m.nInnerFaces) {
                const int32_t e1 = m.face2elem[2 * f + 1];
                const double dx = v0.x - vx[e1], dy = v0.y - vy[e1];
                const double d = length(dx, dy);
                m.faceCentreDist[f] = d;
                m.faceCentreDistInv[f] = 1.0 / d;
                m.faceCentreDx[f] = std::fabs(dx);
                m.faceCentreDy[f] = std::fabs(dy);
                const double fx = p1.x - p0.x, fy = p1.y - p0.y;
                const double side = std::fabs((v0.x - p0.x) * fy - (v0.y - p0.y) * fx) / length(fx, fy);
                m.faceSideDist[2 * f] = side;
                m.faceSideDist[2 * f + 1] = d - side;
            } else {
                // A boundary face mirrors the element's Voronoi point across the face.
                const xyPoint foot = footPoint(v0, p0, p1);
                const double s = length(v0.x - foot.x, v0.y - foot.y);
                m.faceSideDist[2 * f] = s;
                m.faceCentreDist[f] = 2.0 * s;
                m.faceCentreDistInv[f] = 1.0 / (2.0 * s);
                m.faceSideDist[2 * f + 1] = 2.0 * s - s;
                m.faceCentreDx[f] = 2.0 * std::fabs(v0.x - foot.x);
                m.faceCentreDy[f] = 2.0 * std::fabs(v0.y - foot.y);
            }
        }
    });
    sizeFilled(m.elemFaceDist, m.elem2face.size());
    forEachRange(m.nElems, [&](int64_t begin, int64_t end) {
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e) {
            const int32_t off = m.elemNodeOffset[e];
            for (int32_t k = 0; k < m.elemNodeCount[e]; ++k) {
                const int32_t f = m.elem2face[off + k];
                m.elemFaceDist[off + k] = m.face2elem[2 * f] == e ? m.faceSideDist[2 * f] : m.faceSideDist[2 * f + 1];
            }
        }
    });
}

void buildNodeAreas(nxMesh& m) {
    sizeFilled(m.nodeArea, m.nNodes);
    const std::vector<double>& vx = m.vorProjX();
    const std::vector<double>& vy = m.vorProjY();
    forEachRange(m.nNodes, [&](int64_t begin, int64_t end) {
        std::vector<double> x, y;
        for (int32_t i = int32_t(begin); i < int32_t(end); ++i) {
            if (m.nodeCode[i] != 0) continue;
            const int32_t off = m.nodeFaceOffset[i], n = m.nodeFaceCount[i];
            x.resize(n);
            y.resize(n);
            bool valid = true;
            for (int32_t k = 0; k < n; ++k) {
                const int32_t e = m.node2elem[off + k];
                if (e < 0 || e >= m.nElems) {
                    valid = false;  // only in meshes with faces shared by more than two elements
                    break;
                }
                x[k] = vx[e];
                y[k] = vy[e];
            }
            if (valid) m.nodeArea[i] = polygonArea(x.data(), y.data(), n);
        }
    });
}

}  // namespace nexolt
