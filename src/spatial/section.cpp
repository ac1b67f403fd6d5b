#include "spatial/section.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mesh/sorting.h"
#include "spatial/plain_scan.h"
#include "spatial/point_location.h"
#include "spatial/spatial_index.h"
#include "support/kest_exception.h"

namespace nexolt {

int32_t segmentIntersect(double x1, double y1, double x2, double y2, double x3, double y3, double x4,
                         double y4, double& xi, double& yi, double tol) {
    const double den = (y3 - y4) * (x1 - x2) - (x3 - x4) * (y1 - y2);
    if (den == 0) return -2;
    const double a = x1 * y2 - y1 * x2, b = x3 * y4 - y3 * x4;
    xi = (a * (x3 - x4) - b * (x1 - x2)) / den;
    yi = (a * (y3 - y4) - b * (y1 - y2)) / den;
    const auto between = [](double v, double p, double q) { return (v >= p && v <= q) || (v >= q && v <= p); };
    if (!(between(xi, x1, x2) || (std::fabs(xi - x1) < 1e-10 && std::fabs(xi - x2) <= tol))) return -1;
    if (!(between(xi, x3, x4) || (std::fabs(xi - x3) <= tol && std::fabs(xi - x4) <= tol))) return -1;
    if (!(between(yi, y1, y2) || (std::fabs(yi - y1) <= tol && std::fabs(yi - y2) <= tol))) return -1;
    if (!(between(yi, y3, y4) || (std::fabs(yi - y3) <= tol && std::fabs(yi - y4) <= tol))) return -1;
    return 0;
}

namespace {

constexpr double sectionTolerance = 1e-10;

struct crossing {
    int32_t face;
    double x, y;
};

// Tests the listed faces (ascending, so the crossings come in face order as a
// scan over all faces would find them).
template <class Faces>
void findCrossings(const nxMesh& m, const Faces& faces, double x0, double y0, double x1, double y1,
                   std::vector<crossing>& out) {
    for (int32_t f : faces) {
        const int32_t a = m.face2node[2 * f], b = m.face2node[2 * f + 1];
        double xi = 0, yi = 0;
        if (segmentIntersect(x0, y0, x1, y1, m.nodeX[a], m.nodeY[a], m.nodeX[b], m.nodeY[b], xi, yi,
                             sectionTolerance) == 0)
            out.push_back({f, xi, yi});
    }
}

struct faceRange {
    int32_t n;
    struct iterator {
        int32_t f;
        int32_t operator*() const { return f; }
        iterator& operator++() { return ++f, *this; }
        bool operator!=(const iterator& o) const { return f != o.f; }
    };
    iterator begin() const { return {0}; }
    iterator end() const { return {n}; }
};

// The faces whose crossing with the segment the face grid cannot rule out.
// segmentIntersect computes its point with rounding errors that grow with the
// coordinates' size; the band around the segment is far wider than those
// (it misses only faces within ~1e-9 rad of parallel to it).
std::vector<int32_t> candidateFaces(nxMesh& m, double x0, double y0, double x1, double y1,
                                    std::vector<uint64_t>& seen) {
    const boxGrid& grid = faceGrid(m);
    const double size = std::max({grid.magnitude(), std::fabs(x0), std::fabs(y0), std::fabs(x1), std::fabs(y1)});
    std::vector<int32_t> faces;
    seen.resize((size_t(m.nFaces) + 63) / 64);
    grid.gatherAlongSegment(x0, y0, x1, y1, 1e-6 * size + 1e-9, faces, seen);
    boxGrid::forget(faces, seen);
    faces.insert(faces.end(), grid.everywhere().begin(), grid.everywhere().end());
    std::sort(faces.begin(), faces.end());
    return faces;
}

double distance(double x0, double y0, double x, double y) {
    return std::sqrt((x - x0) * (x - x0) + (y - y0) * (y - y0));
}

template <class Locate>
sectionPieces piecesFromCrossings(const nxMesh& m, const std::vector<crossing>& hits, double x0, double y0,
                                  double x1, double y1, int32_t startElem, const Locate& locate) {
    // No face crossed: the segment lies in one element, or wholly outside.
    if (hits.empty()) return {{startElem}, {distance(x0, y0, x1, y1)}};

    std::vector<double> dist;
    std::vector<int32_t> face;
    dist.reserve(hits.size() + 2);
    face.reserve(hits.size() + 2);
    for (const crossing& c : hits) {
        face.push_back(c.face);
        dist.push_back(distance(x0, y0, c.x, c.y));
    }
    face.push_back(-1);
    dist.push_back(distance(x0, y0, x0, y0));
    face.push_back(-2);
    dist.push_back(distance(x0, y0, x1, y1));
    const int32_t entries = static_cast<int32_t>(face.size());
    sortWithCompanion(dist.data(), face.data(), 0, entries - 1);

    sectionPieces p;
    p.elems.resize(size_t(entries - 1));
    p.dists.assign(dist.begin() + 1, dist.end());
    // Piece 0 always comes from the start point: when the first crossing is a
    // boundary face the start may lie inside (leaving) or outside (entering).
    p.elems[0] = startElem;
    const double length = dist[size_t(entries - 1)];
    for (int32_t k = 1; k < entries - 1; ++k) {
        const int32_t f = face[k];
        int32_t e = -1;
        const double from = dist[size_t(k)], to = dist[size_t(k + 1)];
        if ((from == dist[size_t(k - 1)] || to == from) && length > 0) {
            // Crossings at one point (the section passes through a mesh node, or a vertex
            // lies on a face): their sorted order says nothing about the geometry, so the
            // pieces there are located instead of stepped across the faces: a piece that
            // leaves the point by its midpoint, a piece of zero length at the point itself.
            const double t = 0.5 * (from + to) / length;
            e = locate(x0 + t * (x1 - x0), y0 + t * (y1 - y0));
        } else if (f >= 0) {
            const int32_t previous = p.elems[k - 1];
            e = m.face2elem[2 * f];
            if (e == previous || (e < 0 && previous < 0)) e = m.face2elem[2 * f + 1];
            if (e < 0 || e > m.nElems - 1) e = -1;
        }
        p.elems[k] = e;
    }
    return p;
}

bool finite(double x0, double y0, double x1, double y1) {
    return std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1);
}

sectionPieces cutSegment(nxMesh& m, double x0, double y0, double x1, double y1, faceSearch search,
                         std::vector<uint64_t>& seen) {
    const size_t pairs = 2 * size_t(std::max(m.nFaces, 0));
    if (m.face2node.size() < pairs || m.face2elem.size() < pairs)
        throw KestException("Section: the mesh has no faces (it was not built).");
    std::vector<crossing> hits;
    const auto locate = [&](double x, double y) {
        return search == faceSearch::everyFace ? elemAtPointScan(m, x, y) : elemAtPoint(m, x, y);
    };
    if (search == faceSearch::everyFace || !finite(x0, y0, x1, y1))
        findCrossings(m, faceRange{m.nFaces}, x0, y0, x1, y1, hits);
    else
        findCrossings(m, candidateFaces(m, x0, y0, x1, y1, seen), x0, y0, x1, y1, hits);
    return piecesFromCrossings(m, hits, x0, y0, x1, y1, locate(x0, y0), locate);
}

}  // namespace

sectionPieces sectionSegment(nxMesh& m, double x0, double y0, double x1, double y1, faceSearch search) {
    std::vector<uint64_t> seen;
    return cutSegment(m, x0, y0, x1, y1, search, seen);
}

sectionPieces sectionPolyline(nxMesh& m, int32_t n, const double* x, const double* y, faceSearch search) {
    sectionPieces all;
    if (n < 2) return all;
    std::vector<uint64_t> seen;  // reused by every segment
    all = cutSegment(m, x[0], y[0], x[1], y[1], search, seen);
    for (int32_t i = 1; i + 1 < n; ++i) {
        const sectionPieces next = cutSegment(m, x[i], y[i], x[i + 1], y[i + 1], search, seen);
        if (next.elems[0] != all.elems.back())
            throw KestException("line end elem != next line start elem in section. Not implemented.");
        if (all.elems.size() + next.elems.size() > size_t(std::numeric_limits<int32_t>::max()))
            throw KestException("Section: the polyline crosses too many faces.");
        const double reached = all.dists.back();
        all.dists.back() = reached + next.dists[0];
        for (size_t k = 1; k < next.elems.size(); ++k) {
            all.elems.push_back(next.elems[k]);
            all.dists.push_back(reached + next.dists[k]);
        }
    }
    return all;
}

int32_t sectionIntersecInit(nxMesh3D& m3, int32_t n, const double* x, const double* y) {
    sectionPieces p = sectionPolyline(m3.mesh, n, x, y);
    m3.sectionElems = std::move(p.elems);
    m3.sectionDist = std::move(p.dists);
    m3.hasSection = true;
    return static_cast<int32_t>(m3.sectionElems.size());
}

}  // namespace nexolt
