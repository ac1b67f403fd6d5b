/*
 * Both searches visit elements in ascending number without an index; containment stops at the
 * first claim, while nearness compares every centre.
 */
#include "spatial/plain_scan.h"

#include <cmath>
#include <limits>

#include "spatial/point_location.h"

namespace nexolt {

int32_t elemAtPointScan(const nxMesh& m, double x, double y) {
    for (int32_t e = 0; e < m.nElems; ++e)
        if (elemClaims(m, e, x, y)) return e;
    double copies[2];
    // Copies come only after all elements fail at x itself, so a claim there beats a
    // lower-numbered element's claim on a copy.
    const int32_t n = shiftedCopies(m, x, copies);
    for (int32_t k = 0; k < n; ++k)
        for (int32_t e = 0; e < m.nElems; ++e)
            if (elemClaims(m, e, copies[k], y)) return e;
    return -1;
}

int32_t nearestElemScan(const nxMesh& m, double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return -1;
    double best = std::numeric_limits<double>::infinity();
    int32_t found = -1;
    for (int32_t e = 0; e < m.nElems; ++e) {
        const double dx = m.elemCentreX[e] - x, dy = m.elemCentreY[e] - y;
        const double d = dx * dx + dy * dy;
        // Strict < keeps the lowest number on ties; the second test accepts an infinite d, as when
        // dx = 1e200 overflows on squaring.
        if (d < best || (d == best && found < 0)) {
            best = d;
            found = e;
        }
    }
    return found;
}

}  // namespace nexolt
