#include "spatial/section_geometry.h"

#include <utility>

#include "spatial/predicates.h"
#include "spatial/spatial_index.h"

namespace nexolt {

namespace {

// Counter-clockwise corner order (signed area not negative); the area is
// taken relative to the first corner, so the size of the coordinates does not
// drown it.
bool counterClockwise(const nxMesh& m, int32_t e) {
    const int32_t o = m.elemNodeOffset[e], n = m.elemNodeCount[e];
    const double* x = &m.elemCorners().elemNodeX[o];
    const double* y = &m.elemCorners().elemNodeY[o];
    double twice = 0;
    for (int32_t k = 1; k + 1 < n; ++k) twice += (x[k] - x[0]) * (y[k + 1] - y[0]) - (x[k + 1] - x[0]) * (y[k] - y[0]);
    return twice >= 0;
}

int32_t cornerIndex(const nxMesh& m, int32_t e, int32_t node) {
    const int32_t o = m.elemNodeOffset[e], n = m.elemNodeCount[e];
    for (int32_t k = 0; k < n; ++k)
        if (m.elem2node[o + k] == node) return k;
    return -1;
}

// Collinear points n, q, p with q != n: p lies beyond n in the direction of q.
bool sameDirection(double nx, double ny, double qx, double qy, double px, double py) {
    if (qx != nx) return (qx > nx) == (px > nx) && px != nx;
    return (qy > ny) == (py > ny) && py != ny;
}

}  // namespace

bool elemClaimsExactly(const nxMesh& m, int32_t e, double px, double py) {
    const int32_t o = m.elemNodeOffset[e], n = m.elemNodeCount[e];
    const double* x = &m.elemCorners().elemNodeX[o];
    const double* y = &m.elemCorners().elemNodeY[o];
    bool inside = false;
    for (int32_t i = 0, j = n - 1; i < n; j = i++) {
        if ((y[i] > py) == (y[j] > py)) continue;
        // px left of the edge's crossing with the horizontal line through p.
        const int s = orient2d(x[i], y[i], x[j], y[j], px, py);
        if (y[j] > y[i] ? s > 0 : s < 0) inside = !inside;
    }
    return inside;
}

int32_t sectionElemAt(const nxMesh& m, double x, double y, bool indexed) {
    if (m.nElems <= 0) return -1;
    if (!indexed) {
        for (int32_t e = 0; e < m.nElems; ++e)
            if (elemClaimsExactly(m, e, x, y)) return e;
        return -1;
    }
    const boxGrid& grid = elementGrid(m);
    int32_t found = -1;
    for (int32_t e : grid.cellAt(x, y)) {
        if (elemClaimsExactly(m, e, x, y)) {
            found = e;
            break;
        }
    }
    for (int32_t e : grid.everywhere()) {
        if (found >= 0 && e > found) break;
        if (elemClaimsExactly(m, e, x, y)) return e;
    }
    return found;
}

int32_t elemSide(const nxMesh& m, int32_t e, int32_t a, int32_t b) {
    const int32_t k = cornerIndex(m, e, a);
    if (k < 0) return 0;
    const int32_t o = m.elemNodeOffset[e], n = m.elemNodeCount[e];
    const bool forward = m.elem2node[o + (k + 1) % n] == b;
    if (!forward && m.elem2node[o + (k + n - 1) % n] != b) return 0;
    return forward == counterClockwise(m, e) ? 1 : -1;
}

rayStart rayFromCorner(const nxMesh& m, int32_t e, int32_t node, double px, double py) {
    const int32_t k = cornerIndex(m, e, node);
    if (k < 0) return rayStart::outside;
    const int32_t o = m.elemNodeOffset[e], n = m.elemNodeCount[e];
    int32_t next = (k + 1) % n, previous = (k + n - 1) % n;
    if (!counterClockwise(m, e)) std::swap(next, previous);
    const double nx = m.elemCorners().elemNodeX[o + k], ny = m.elemCorners().elemNodeY[o + k];
    // The interior near the corner is swept counter-clockwise from the edge to
    // w (interior on its left) to the edge to u.
    const double wx = m.elemCorners().elemNodeX[o + next], wy = m.elemCorners().elemNodeY[o + next];
    const double ux = m.elemCorners().elemNodeX[o + previous], uy = m.elemCorners().elemNodeY[o + previous];
    const int toW = orient2d(nx, ny, wx, wy, px, py);  // the ray is left of n->w
    const int toU = orient2d(nx, ny, ux, uy, px, py);  // ... left of n->u
    if (toW == 0 && sameDirection(nx, ny, wx, wy, px, py)) return rayStart::alongLeft;
    if (toU == 0 && sameDirection(nx, ny, ux, uy, px, py)) return rayStart::alongRight;
    const int corner = orient2d(nx, ny, wx, wy, ux, uy);
    bool inside = false;
    if (corner > 0)
        inside = toW > 0 && toU < 0;  // convex corner
    else if (corner < 0)
        inside = toW > 0 || toU < 0;  // reflex corner
    else if (!sameDirection(nx, ny, wx, wy, ux, uy) && (wx != nx || wy != ny))
        inside = toW > 0;  // straight
    return inside ? rayStart::inside : rayStart::outside;
}

}  // namespace nexolt
