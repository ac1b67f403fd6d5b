#include "spatial/section_crossings.h"

#include <cmath>

#include "spatial/predicates.h"

namespace nexolt {

namespace {

double clampUnit(double t) { return t > 0 ? (t < 1 ? t : 1.0) : 0.0; }

// Position of a point that lies on the segment's line: its projection, or
// exactly 0 or 1 at the segment's ends.
double projection(const sectionSegmentLine& s, double x, double y) {
    if (x == s.x0 && y == s.y0) return 0;
    if (x == s.x1 && y == s.y1) return 1;
    const double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    return clampUnit(((x - s.x0) * dx + (y - s.y0) * dy) / (dx * dx + dy * dy));
}

// Where the segment crosses the line of the face a-b, known to cross it
// between its ends; computed relative to a, so the size of the coordinates
// costs no precision.
double crossingParameter(const sectionSegmentLine& s, double ax, double ay, double bx, double by) {
    const double ux = bx - ax, uy = by - ay;
    const double d0 = ux * (s.y0 - ay) - uy * (s.x0 - ax);
    const double d1 = ux * (s.y1 - ay) - uy * (s.x1 - ax);
    const double t = d0 / (d0 - d1);
    return std::isfinite(t) ? clampUnit(t) : 0.5;
}

// Coordinate along which the segment's points are ordered: x unless the segment is vertical.
double along(const sectionSegmentLine& s, double x, double y) { return s.x0 != s.x1 ? x : y; }

// The face lies on the segment's line: its nodes within the segment are
// passed through; a segment end inside the face is a contact of its own.
void collinearContacts(const nxMesh& m, const sectionSegmentLine& s, int32_t f, int32_t a, int32_t b,
                       std::vector<contact>& out) {
    const double s0 = along(s, s.x0, s.y0), s1 = along(s, s.x1, s.y1);
    const double lo = s0 < s1 ? s0 : s1, hi = s0 < s1 ? s1 : s0;
    for (int32_t n : {a, b}) {
        const double v = along(s, m.nodeX[n], m.nodeY[n]);
        if (v >= lo && v <= hi) out.push_back({projection(s, m.nodeX[n], m.nodeY[n]), f, n, 0, contactKind::node});
    }
    const double va = along(s, m.nodeX[a], m.nodeY[a]), vb = along(s, m.nodeX[b], m.nodeY[b]);
    const auto strictlyInside = [&](double v) { return (v > va && v < vb) || (v > vb && v < va); };
    if (strictlyInside(s0)) out.push_back({0.0, f, -1, 0, contactKind::alongFace});
    if (strictlyInside(s1)) out.push_back({1.0, f, -1, 0, contactKind::alongFace});
}

}  // namespace

void faceContacts(const nxMesh& m, const sectionSegmentLine& s, int32_t f, std::vector<contact>& out) {
    const int32_t a = m.face2node[2 * size_t(f)], b = m.face2node[2 * size_t(f) + 1];
    const double ax = m.nodeX[a], ay = m.nodeY[a], bx = m.nodeX[b], by = m.nodeY[b];
    const int oa = orient2d(s.x0, s.y0, s.x1, s.y1, ax, ay);
    const int ob = orient2d(s.x0, s.y0, s.x1, s.y1, bx, by);
    if (oa == ob) {
        if (oa == 0) collinearContacts(m, s, f, a, b, out);
        return;  // both nodes strictly on one side
    }
    const int o0 = orient2d(ax, ay, bx, by, s.x0, s.y0);
    const int o1 = orient2d(ax, ay, bx, by, s.x1, s.y1);
    if (o0 == o1) return;  // both segment ends strictly on one side (the lines differ, so not both on it)
    // The two lines meet in one point, within both the face and the segment.
    const double t = o0 == 0 ? 0.0 : o1 == 0 ? 1.0 : -1.0;
    if (oa == 0 || ob == 0) {
        const int32_t n = oa == 0 ? a : b;
        out.push_back({t >= 0 ? t : projection(s, m.nodeX[n], m.nodeY[n]), f, n, 0, contactKind::node});
        return;
    }
    out.push_back(
        {t >= 0 ? t : crossingParameter(s, ax, ay, bx, by), f, -1, static_cast<int8_t>(o1), contactKind::interior});
}

}  // namespace nexolt
