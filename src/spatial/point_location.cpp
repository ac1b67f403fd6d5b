#include "spatial/point_location.h"

#include "spatial/circumference.h"
#include "spatial/kd_tree.h"
#include "spatial/spatial_index.h"

namespace nexolt {

bool pointInPolygon(int32_t n, const double* x, const double* y, double px, double py) {
    bool inside = false;
    for (int32_t i = 0, j = n - 1; i < n; j = i++) {
        if (((y[i] > py) != (y[j] > py)) && (px < (x[j] - x[i]) * (py - y[i]) / (y[j] - y[i]) + x[i]))
            inside = !inside;
    }
    return inside;
}

namespace {

bool elemClaims(const nxMesh& m, int32_t e, double x, double y) {
    const int32_t o = m.elemNodeOffset[e];
    return pointInPolygon(m.elemNodeCount[e], &m.elemNodeX[o], &m.elemNodeY[o], x, y);
}

// The one edge term of pointInPolygon for circumference edge i.
bool edgeFlips(const nxMesh& m, int32_t i, double px, double py) {
    const int32_t j = i == 0 ? m.nCircumferenceNodes - 1 : i - 1;
    const double* x = m.circumferenceX.data();
    const double* y = m.circumferenceY.data();
    return ((y[i] > py) != (y[j] > py)) && (px < (x[j] - x[i]) * (py - y[i]) / (y[j] - y[i]) + x[i]);
}

}  // namespace

bool insideCircumference(nxMesh& m, double x, double y) {
    buildCircumference(m);
    if (x < m.xMin || x > m.xMax || y < m.yMin || y > m.yMax) return false;
    // Only edges whose height range holds y can flip the result, and the
    // flips commute, so testing just those gives the full polygon test.
    const boxGrid& bands = circumferenceGrid(m);
    bool inside = false;
    for (int32_t i : bands.rowAt(y)) inside ^= edgeFlips(m, i, x, y);
    for (int32_t i : bands.everywhere()) inside ^= edgeFlips(m, i, x, y);
    return inside;
}

int32_t elemAtPoint(nxMesh& m, double x, double y) {
    if (m.nElems <= 0) return -1;
    const boxGrid& grid = elementGrid(m);
    int32_t found = -1;
    for (int32_t e : grid.cellAt(x, y)) {
        if (elemClaims(m, e, x, y)) {
            found = e;
            break;
        }
    }
    for (int32_t e : grid.everywhere()) {
        if (found >= 0 && e > found) break;
        if (elemClaims(m, e, x, y)) {
            found = e;
            break;
        }
    }
    return found;
}

int32_t pointElemQuery(nxMesh& m, double x, double y) {
    return m.nElems <= 0 ? -1 : elemAtPoint(m, x, y);
}

int32_t pointElemNearestQuery(nxMesh& m, double x, double y, int32_t forceNearest) {
    if (m.nElems <= 0) return -1;
    // The indexed search answers "is the point in the mesh" exactly, also for
    // meshes in several parts or whose boundary touches itself, so the
    // circumference has no say here.
    if (forceNearest == 0) {
        const int32_t e = elemAtPoint(m, x, y);
        if (e >= 0) return e;
    }
    return nearestElem(meshKdTree(m), x, y);
}

}  // namespace nexolt
