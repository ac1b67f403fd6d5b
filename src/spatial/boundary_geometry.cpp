#include "spatial/boundary_geometry.h"

#include "spatial/predicates.h"
#include "support/utm.h"

namespace nexolt {

namespace {

// True when q, on the line through c and p, lies on the other side of c than p.
bool opposite(double cx, double cy, double px, double py, double qx, double qy) {
    return px != cx ? (px > cx) != (qx > cx) : (py > cy) != (qy > cy);
}

}  // namespace

double nodeXNear(const nxMesh& m, int32_t node, double reference) {
    return m.isLonLat ? unwrapLongitude(m.nodeX[node], reference) : m.nodeX[node];
}

int32_t otherEnd(const nxMesh& m, int32_t f, int32_t node) {
    return m.face2node[2 * f] == node ? m.face2node[2 * f + 1] : m.face2node[2 * f];
}

bool elementOnLeft(const nxMesh& m, int32_t f, int32_t from) {
    const int32_t e = m.face2elem[2 * f], to = otherEnd(m, f, from);
    const int32_t* nodes = m.elem2node.data() + m.elemNodeOffset[e];
    const int32_t n = m.elemNodeCount[e];
    bool forward = false;
    for (int32_t k = 0; k < n; ++k)
        if (nodes[k] == from) forward = forward || nodes[(k + 1) % n] == to;
    // Twice the signed area, taken about the first corner to keep UTM-sized
    // coordinates from swamping it.
    const double x0 = m.nodeX[nodes[0]], y0 = m.nodeY[nodes[0]];
    double area = 0;
    for (int32_t k = 1; k + 1 < n; ++k) {
        const int32_t a = nodes[k], b = nodes[k + 1];
        area += (nodeXNear(m, a, x0) - x0) * (m.nodeY[b] - y0) - (nodeXNear(m, b, x0) - x0) * (m.nodeY[a] - y0);
    }
    return forward == (area >= 0);
}

int32_t firstFaceTurning(const nxMesh& m, int32_t c, int32_t p, std::span<const int32_t> candidates,
                         bool counterClockwise) {
    const double* y = m.nodeY.data();
    // Longitudes as one run around c's, so a node across 180 degrees turns as it lies.
    const double xc = m.nodeX[c];
    const auto x = [&](int32_t node) { return nodeXNear(m, node, xc); };
    const int turn = counterClockwise ? 1 : -1;
    // Which part of the full turn from the ray c->p a node lies in: 0 within
    // the first half turn, 1 straight back, 2 within the second half, 3 on the ray.
    const auto half = [&](int32_t q) {
        const int s = turn * orient2d(xc, y[c], x(p), y[p], x(q), y[q]);
        if (s > 0) return 0;
        if (s < 0) return 2;
        return opposite(xc, y[c], x(p), y[p], x(q), y[q]) ? 1 : 3;
    };
    int32_t best = -1, bestNode = -1, bestHalf = 4;
    for (int32_t f : candidates) {
        const int32_t q = otherEnd(m, f, c);
        const int h = half(q);
        // Within one half turn, q comes first when the best so far lies further on.
        const bool earlier = h < bestHalf || (h == bestHalf && (h == 0 || h == 2) &&
                                              turn * orient2d(xc, y[c], x(q), y[q], x(bestNode), y[bestNode]) > 0);
        if (earlier) best = f, bestNode = q, bestHalf = h;
    }
    return best;
}

}  // namespace nexolt
