#include "spatial/point_location.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "spatial/kd_tree.h"
#include "spatial/spatial_index.h"
#include "support/utm.h"

namespace nexolt {

bool pointInPolygon(int32_t n, const double* x, const double* y, double px, double py) {
    bool inside = false;
    for (int32_t i = 0, j = n - 1; i < n; j = i++) {
        if (((y[i] > py) != (y[j] > py)) && (px < (x[j] - x[i]) * (py - y[i]) / (y[j] - y[i]) + x[i])) inside = !inside;
    }
    return inside;
}

namespace {

// A lon/lat element across 180 degrees (corners more than 180 degrees apart)
// is tested with its corners and the point as one run of longitudes around
// its first corner; in the given coordinates it would span the globe.
bool seamElemClaims(const nxMesh& m, int32_t e, double x, double y) {
    const int32_t o = m.elemNodeOffset[e], n = m.elemNodeCount[e];
    const double* cx = &m.elemCorners().elemNodeX[o];
    bool across = false;
    for (int32_t k = 1; k < n; ++k) across = across || std::fabs(cx[k] - cx[0]) > 180.0;
    if (!across) return pointInPolygon(n, cx, &m.elemCorners().elemNodeY[o], x, y);
    std::vector<double> run(cx, cx + n);
    for (double& v : run) v = unwrapLongitude(v, cx[0]);
    return pointInPolygon(n, run.data(), &m.elemCorners().elemNodeY[o], unwrapLongitude(x, cx[0]), y);
}

// Only a lon/lat mesh whose longitudes span more than 180 degrees can have
// elements across 180; every other mesh takes the plain polygon test.
bool mayCrossSeam(const nxMesh& m) { return m.isLonLat && m.xMax - m.xMin > 180.0; }

// Element e's polygon test; without the seam it compiles to the plain test.
template <bool acrossSeam>
bool claims(const nxMesh& m, int32_t e, double x, double y) {
    if constexpr (acrossSeam) {
        return seamElemClaims(m, e, x, y);
    } else {
        const int32_t o = m.elemNodeOffset[e];
        return pointInPolygon(m.elemNodeCount[e], &m.elemCorners().elemNodeX[o], &m.elemCorners().elemNodeY[o], x, y);
    }
}

// The indexed search at one position. Beyond a lon/lat mesh's longitudes
// only elements across 180 degrees can hold a point, and their boxes span the
// mesh's width, so the edge cell lists them.
template <bool acrossSeam>
int32_t elemAtPosition(const nxMesh& m, double x, double y, int threads) {
    const boxGrid& grid = elementGrid(m, threads);
    const double gridX = acrossSeam ? std::clamp(x, m.xMin, m.xMax) : x;
    int32_t found = -1;
    for (int32_t e : grid.cellAt(gridX, y)) {
        if (claims<acrossSeam>(m, e, x, y)) {
            found = e;
            break;
        }
    }
    for (int32_t e : grid.everywhere()) {
        if (found >= 0 && e > found) break;
        if (claims<acrossSeam>(m, e, x, y)) {
            found = e;
            break;
        }
    }
    return found;
}

template <class Visit>
void forEachShiftedCopy(const nxMesh& m, double x, Visit visit) {
    double copies[2];
    const int32_t n = shiftedCopies(m, x, copies);
    for (int32_t k = 0; k < n; ++k) visit(copies[k]);
}

}  // namespace

bool elemClaims(const nxMesh& m, int32_t e, double x, double y) {
    return mayCrossSeam(m) ? claims<true>(m, e, x, y) : claims<false>(m, e, x, y);
}

int32_t shiftedCopies(const nxMesh& m, double x, double copies[2]) {
    int32_t n = 0;
    if (!m.isLonLat) return n;
    for (double shift : {-360.0, 360.0})
        if (x + shift >= m.xMin - 180.0 && x + shift <= m.xMax + 180.0) copies[n++] = x + shift;
    return n;
}

int32_t elemAtPoint(const nxMesh& m, double x, double y, int threads) {
    if (m.nElems <= 0) return -1;
    const bool seam = mayCrossSeam(m);
    int32_t found = seam ? elemAtPosition<true>(m, x, y, threads) : elemAtPosition<false>(m, x, y, threads);
    if (found >= 0 || !m.isLonLat) return found;
    // A lon/lat point given in the other longitude convention.
    forEachShiftedCopy(m, x, [&](double shifted) {
        if (found < 0)
            found = seam ? elemAtPosition<true>(m, shifted, y, threads) : elemAtPosition<false>(m, shifted, y, threads);
    });
    return found;
}

int32_t pointElemQuery(const nxMesh& m, double x, double y, int threads) {
    return m.nElems <= 0 ? -1 : elemAtPoint(m, x, y, threads);
}

int32_t pointElemNearestQuery(const nxMesh& m, double x, double y, int32_t forceNearest, int threads) {
    if (m.nElems <= 0) return -1;
    // The indexed search answers "is the point in the mesh" exactly, also for
    // meshes in several parts or whose boundary touches itself, so the
    // circumference has no say here.
    if (forceNearest == 0) {
        const int32_t e = elemAtPoint(m, x, y, threads);
        if (e >= 0) return e;
    }
    const elemKdTree& tree = meshKdTree(m, threads);
    int32_t best = nearestElem(tree, x, y);
    if (!m.isLonLat) return best;
    // Nearness in degrees, measured the short way round 180 degrees.
    forEachShiftedCopy(m, x, [&](double shifted) {
        const int32_t e = nearestElem(tree, shifted, y);
        if (e < 0 || best < 0) return;
        const auto d2 = [&](int32_t k, double px) {
            const double dx = m.elemCentreX[k] - px, dy = m.elemCentreY[k] - y;
            return dx * dx + dy * dy;
        };
        const double de = d2(e, shifted), db = d2(best, x);
        if (de < db || (de == db && e < best)) best = e;
    });
    return best;
}

}  // namespace nexolt
