#include "spatial/section.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <utility>

#include "mesh/sorting.h"
#include "spatial/predicates.h"
#include "spatial/section_crossings.h"
#include "spatial/section_geometry.h"
#include "spatial/spatial_index.h"
#include "support/kest_exception.h"
#include "support/parallel.h"
#include "support/utm.h"

namespace nexolt {

int32_t segmentIntersect(double x1, double y1, double x2, double y2, double x3, double y3, double x4, double y4,
                         double& xi, double& yi, double tol) {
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

// The faces that may touch the segment. The face boxes hold their faces, so a
// band of a few rounding steps around the segment is enough; the band is far
// wider, so it only costs a few more candidates.
std::vector<int32_t> candidateFaces(const nxMesh& m, double x0, double y0, double x1, double y1,
                                    std::vector<uint64_t>& seen) {
    const boxGrid& grid = faceGrid(m);
    const double size = std::max({grid.magnitude(), std::fabs(x0), std::fabs(y0), std::fabs(x1), std::fabs(y1)});
    std::vector<int32_t> faces;
    seen.resize((size_t(m.nFaces) + 63) / 64);
    grid.gatherAlongSegment(x0, y0, x1, y1, 1e-6 * size + 1e-9, faces, seen);
    boxGrid::forget(faces, seen);
    faces.insert(faces.end(), grid.everywhere().begin(), grid.everywhere().end());
    return faces;
}

bool finite(double x0, double y0, double x1, double y1) {
    return std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1);
}

int32_t validElem(const nxMesh& m, int32_t e) { return e >= 0 && e < m.nElems ? e : -1; }

// The node that faces f and g share, -1 if none.
int32_t sharedNode(const nxMesh& m, int32_t f, int32_t g) {
    const int32_t a = m.face2node[2 * size_t(f)], b = m.face2node[2 * size_t(f) + 1];
    const int32_t c = m.face2node[2 * size_t(g)], d = m.face2node[2 * size_t(g) + 1];
    return a == c || a == d ? a : b == c || b == d ? b : -1;
}

// Whether the segment crosses face f before face g; both are crossed in
// their interior and share node n, which lies off the segment's line. With h
// the side of n and u, w the faces' directions away from n, the crossings lie
// h (u.d / u.n - w.d / w.n) apart (d the segment's direction, n its normal),
// which has the sign of -h cross(u, w): one exact orientation.
bool crossedBefore(const nxMesh& m, const sectionSegmentLine& s, int32_t n, int32_t f, int32_t g) {
    const auto far = [&](int32_t face) {
        const int32_t a = m.face2node[2 * size_t(face)];
        return a == n ? m.face2node[2 * size_t(face) + 1] : a;
    };
    const int32_t x = far(f), y = far(g);
    const int side = orient2d(s.x0, s.y0, s.x1, s.y1, m.nodeX[n], m.nodeY[n]);
    return side * orient2d(m.nodeX[n], m.nodeY[n], m.nodeX[x], m.nodeY[x], m.nodeX[y], m.nodeY[y]) > 0;
}

// Turns the sorted contacts of one segment into pieces. Piece k runs from
// contact k to contact k + 1. A piece of length zero (between contacts at one
// point) is the element claiming that point; every other piece is the element
// the segment enters at the point where the piece starts, decided from exact
// signs at that point only, never from the order of nearby contacts.
class pieceBuilder {
public:
    pieceBuilder(const nxMesh& m, const sectionSegmentLine& s, bool indexed) : m_(m), s_(s), indexed_(indexed) {}

    sectionPieces build(const std::vector<contact>& sorted, double length) {
        const size_t n = sorted.size();
        sectionPieces p;
        p.elems.resize(n - 1);
        p.dists.resize(n - 1);
        for (size_t k = 0; k + 1 < n; ++k) {
            const contact& from = sorted[k];
            const contact& to = sorted[k + 1];
            p.dists[k] = to.t == 1 ? length : to.t * length;
            if (from.t == to.t) {
                p.elems[k] = elemAt(pointOf(sorted, k));
            } else {
                size_t first = k;
                while (first > 0 && sorted[first - 1].t == from.t) --first;
                p.elems[k] = departure(sorted, first, k + 1, k > 0 ? p.elems[k - 1] : -1);
            }
        }
        return p;
    }

private:
    struct point {
        double x, y;
    };

    int32_t elemAt(point q) const { return sectionElemAt(m_, q.x, q.y, indexed_); }

    // The point of the contacts at sorted[k].t: exactly the segment's end or
    // the node passed through where there is one.
    point pointOf(const std::vector<contact>& sorted, size_t k) const {
        const double t = sorted[k].t;
        if (t == 0) return {s_.x0, s_.y0};
        if (t == 1) return {s_.x1, s_.y1};
        for (size_t i = k; i < sorted.size() && sorted[i].t == t; ++i)
            if (sorted[i].kind == contactKind::node) return {m_.nodeX[sorted[i].node], m_.nodeY[sorted[i].node]};
        for (size_t i = k; i-- > 0 && sorted[i].t == t;)
            if (sorted[i].kind == contactKind::node) return {m_.nodeX[sorted[i].node], m_.nodeY[sorted[i].node]};
        return {s_.x0 + t * (s_.x1 - s_.x0), s_.y0 + t * (s_.y1 - s_.y0)};
    }

    // The element on the given side (1 left, -1 right) of face f's direction, -1 if none.
    int32_t onSide(int32_t f, int32_t side) const {
        const int32_t a = m_.face2node[2 * size_t(f)], b = m_.face2node[2 * size_t(f) + 1];
        for (int32_t i = 0; i < 2; ++i) {
            const int32_t e = validElem(m_, m_.face2elem[2 * size_t(f) + i]);
            if (e >= 0 && elemSide(m_, e, a, b) == side) return e;
        }
        return -1;
    }

    // The common case without reading any element: an inner face, crossed
    // out of the element of the previous piece. An inner face runs against
    // the corner order of its first element, so with counter-clockwise
    // elements the second one lies on its left; when the neighbour across
    // agrees with that, it is the element on the side of the segment's end.
    // -1 when this does not settle it (clockwise elements, overlaps).
    int32_t stepAcross(const contact& c, int32_t previous) const {
        if (c.face >= m_.nInnerFaces || previous < 0 || c.side == 0) return -1;
        const int32_t e0 = m_.face2elem[2 * size_t(c.face)], e1 = m_.face2elem[2 * size_t(c.face) + 1];
        const int32_t across = previous == e0 ? e1 : previous == e1 ? e0 : -1;
        return across == (c.side > 0 ? e1 : e0) ? validElem(m_, across) : -1;
    }

    // The element the segment enters after the contacts sorted[first, last).
    // Through a node: the element whose corner there holds the direction to
    // the segment's end. Through a face's interior: the element beyond it
    // (beyond the last, where rounding put several crossings at one position).
    // Along a face: the element that claims the face's points, or the only
    // one where the face bounds the mesh. Lower ranks win, then lower element
    // numbers (elements that overlap).
    int32_t departure(const std::vector<contact>& sorted, size_t first, size_t last, int32_t previous) const {
        if (last - first == 1 && sorted[first].kind == contactKind::interior) {
            const int32_t stepped = stepAcross(sorted[first], previous);
            if (stepped >= 0) return stepped;
        }
        int32_t best = -1, bestRank = 3;
        const auto offer = [&](int32_t e, int32_t rank) {
            if (e >= 0 && (rank < bestRank || (rank == bestRank && e < best))) best = e, bestRank = rank;
        };
        // Along a face: rank 1 for the element that claims it, 2 for the other.
        const bool leftClaims = claimedFromTheLeft(s_.x0, s_.y0, s_.x1, s_.y1);
        const int32_t leftRank = leftClaims ? 1 : 2, rightRank = leftClaims ? 2 : 1;
        bool throughNode = false, throughFace = false;
        for (size_t i = first; i < last; ++i) {
            const contact& c = sorted[i];
            if (c.kind != contactKind::node) continue;
            throughNode = true;
            for (int32_t j = 0; j < 2; ++j) {
                const int32_t e = validElem(m_, m_.face2elem[2 * size_t(c.face) + j]);
                if (e < 0) continue;
                switch (rayFromCorner(m_, e, c.node, s_.x1, s_.y1)) {
                    case rayStart::inside:
                        offer(e, 0);
                        break;
                    case rayStart::alongLeft:
                        offer(e, leftRank);
                        break;
                    case rayStart::alongRight:
                        offer(e, rightRank);
                        break;
                    case rayStart::outside:
                        break;
                }
            }
        }
        if (throughNode) return best;
        bool crossedAny = false;
        for (size_t i = first; i < last; ++i) {
            const contact& c = sorted[i];
            if (c.kind == contactKind::interior && c.side != 0) {
                crossedAny = true;
            } else if (c.kind == contactKind::alongFace) {
                throughFace = true;
                const int32_t a = m_.face2node[2 * size_t(c.face)], b = m_.face2node[2 * size_t(c.face) + 1];
                const bool sameWay = s_.x0 != s_.x1 ? (m_.nodeX[b] > m_.nodeX[a]) == (s_.x1 > s_.x0)
                                                    : (m_.nodeY[b] > m_.nodeY[a]) == (s_.y1 > s_.y0);
                offer(onSide(c.face, sameWay ? 1 : -1), leftRank);
                offer(onSide(c.face, sameWay ? -1 : 1), rightRank);
            }
        }
        if (throughFace) return best;
        if (crossedAny) return beyondLast(sorted, first, last);
        return elemAt({s_.x0, s_.y0});  // only the start marker: the start lies inside an element or outside
    }

    // Faces crossed at one computed position: the segment goes on beyond the
    // last of them in exact order. Faces no exact test orders (on one line,
    // so crossed at one point, or without a common node) are tied: an element
    // beyond any face crossed at the point holds the segment just after it,
    // so the lowest such element wins, and outside only where none is.
    int32_t beyondLast(const std::vector<contact>& sorted, size_t first, size_t last) const {
        const auto crossed = [](const contact& c) { return c.kind == contactKind::interior && c.side != 0; };
        int32_t best = -1;
        for (size_t i = first; i < last; ++i) {
            if (!crossed(sorted[i])) continue;
            bool isLast = true;
            for (size_t j = first; j < last && isLast; ++j) {
                if (j == i || !crossed(sorted[j])) continue;
                const int32_t n = sharedNode(m_, sorted[i].face, sorted[j].face);
                isLast = n < 0 || !crossedBefore(m_, s_, n, sorted[i].face, sorted[j].face);
            }
            const int32_t e = isLast ? onSide(sorted[i].face, sorted[i].side) : -1;
            if (e >= 0 && (best < 0 || e < best)) best = e;
        }
        return best;
    }

    const nxMesh& m_;
    const sectionSegmentLine& s_;
    bool indexed_;
};

// A segment passing a node closer than rounding can resolve crosses the
// faces around it at positions whose computed order may be wrong, which
// would put a long piece into the wrong element. Crossings that close are
// put in their exact order (the positions stay as they are, ascending).
void orderNearNodes(const nxMesh& m, const sectionSegmentLine& s, std::vector<contact>& sorted) {
    constexpr double close = 1e-9;  // in units of the segment's length
    for (size_t k = 1; k < sorted.size(); ++k) {
        for (size_t j = k; j > 0; --j) {
            contact& p = sorted[j - 1];
            contact& q = sorted[j];
            if (p.kind != contactKind::interior || q.kind != contactKind::interior || q.t - p.t > close) break;
            const int32_t n = sharedNode(m, p.face, q.face);
            if (n < 0 || !crossedBefore(m, s, n, q.face, p.face)) break;
            std::swap(p.face, q.face);
            std::swap(p.side, q.side);
        }
    }
}

// Contacts at one position in one order whatever the order of the faces:
// by face, then node, then kind (contacts that agree in all of these are alike).
void orderTies(std::vector<contact>& sorted) {
    const auto before = [](const contact& p, const contact& q) {
        if (p.face != q.face) return p.face < q.face;
        if (p.node != q.node) return p.node < q.node;
        return p.kind < q.kind;
    };
    for (size_t k = 0; k + 1 < sorted.size();) {
        size_t end = k + 1;
        while (end < sorted.size() && sorted[end].t == sorted[k].t) ++end;
        if (end - k > 1) std::sort(sorted.begin() + std::ptrdiff_t(k), sorted.begin() + std::ptrdiff_t(end), before);
        k = end;
    }
}

template <class Faces>
sectionPieces cutAt(const nxMesh& m, const Faces& faces, double x0, double y0, double x1, double y1, bool indexed) {
    const sectionSegmentLine s{x0, y0, x1, y1};
    std::vector<contact> contacts;
    contacts.push_back({0.0, -1, -1, 0, contactKind::end});
    for (int32_t f : faces) faceContacts(m, s, f, contacts);
    contacts.push_back({1.0, -2, -1, 0, contactKind::end});
    const double length = std::sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0));

    // Sort by position, then contacts at one position by face: the faces come
    // in the order of the search, and nothing that follows may depend on it.
    std::vector<double> keys(contacts.size());
    std::vector<int32_t> order(contacts.size());
    for (size_t k = 0; k < contacts.size(); ++k) keys[k] = contacts[k].t, order[k] = int32_t(k);
    sortWithCompanion(keys.data(), order.data(), 0, int32_t(contacts.size()) - 1);
    std::vector<contact> sorted(contacts.size());
    for (size_t k = 0; k < contacts.size(); ++k) sorted[k] = contacts[size_t(order[k])];
    orderTies(sorted);
    orderNearNodes(m, s, sorted);
    return pieceBuilder(m, s, indexed).build(sorted, length);
}

sectionPieces cutSegment(const nxMesh& m, double x0, double y0, double x1, double y1, faceSearch search,
                         std::vector<uint64_t>& seen) {
    const size_t pairs = 2 * size_t(std::max(m.nFaces, 0));
    if (m.face2node.size() < pairs || m.face2elem.size() < pairs)
        throw KestException("Section: the mesh has no faces (it was not built).", errorKind::internal);
    const bool indexed = search == faceSearch::indexed;
    // A segment of no length, or one with a coordinate that is not finite, crosses nothing.
    if ((x0 == x1 && y0 == y1) || !finite(x0, y0, x1, y1)) {
        const double length = std::sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0));
        return {{sectionElemAt(m, x0, y0, indexed)}, {length}};
    }
    if (!indexed) return cutAt(m, faceRange{m.nFaces}, x0, y0, x1, y1, false);
    return cutAt(m, candidateFaces(m, x0, y0, x1, y1, seen), x0, y0, x1, y1, true);
}

}  // namespace

sectionPieces sectionSegment(const nxMesh& m, double x0, double y0, double x1, double y1, faceSearch search) {
    std::vector<uint64_t> seen;
    return cutSegment(m, x0, y0, x1, y1, search, seen);
}

// Builds the indexes the cut reads, on every thread, before the segments
// share the threads. A failure here is left to the segment that needs the
// index, so errors come in the order of the segments as before.
void buildIndexes(const nxMesh& m, int threads) {
    try {
        faceGrid(m, threads);
        elementGrid(m, threads);
    } catch (const KestException&) {}
}

namespace {

// Whether a lon/lat mesh has nodes on both sides of 180 degrees in the
// -180..180 convention: its faces there reach round the globe in the given
// coordinates, which the cut takes as plane coordinates.
bool straddlesSeam(const nxMesh& m) {
    if (!m.isLonLat || m.nodeX.empty()) return false;
    const auto [lo, hi] = std::minmax_element(m.nodeX.begin(), m.nodeX.end());
    return *hi - *lo > 180.0;
}

// The mesh again, built, its longitudes in one run around the first node's:
// the same elements, each lying where it lies on the globe.
nxMesh unwrappedCopy(const nxMesh& m, int threads) {
    nxMesh u;
    u.projection = m.projection;
    u.nNodes = m.nNodes;
    u.nodeCode = m.nodeCode;
    u.nodeY = m.nodeY;
    u.nodeX.reserve(m.nodeX.size());
    for (double x : m.nodeX) u.nodeX.push_back(unwrapLongitude(x, m.nodeX[0]));
    u.nElems = m.nElems;
    u.elemNodeCount = m.elemNodeCount;
    u.elem2node = m.elem2node;
    u.nElemFaces = m.nElemFaces;
    u.buildMesh(threads);
    return u;
}

sectionPieces cutPolyline(const nxMesh& m, int32_t n, const double* x, const double* y, faceSearch search,
                          int threads) {
    sectionPieces all;
    if (n < 2) return all;
    if (search == faceSearch::indexed && threads > 1) buildIndexes(m, threads);
    // The segments are cut independently, over the threads; joining them in
    // order then gives the pieces, sums and errors of cutting one after the other.
    const int32_t segments = n - 1;
    std::vector<sectionPieces> cuts(static_cast<size_t>(segments));
    std::vector<std::exception_ptr> failures(static_cast<size_t>(segments));
    constexpr int64_t minSegmentsPerThread = 64;
    parallelFor(segments, threads, minSegmentsPerThread, [&](int64_t begin, int64_t end) {
        std::vector<uint64_t> seen;  // reused by every segment of this share
        for (int64_t i = begin; i < end; ++i) {
            try {
                cuts[size_t(i)] = cutSegment(m, x[i], y[i], x[i + 1], y[i + 1], search, seen);
            } catch (...) {
                failures[size_t(i)] = std::current_exception();
            }
        }
    });
    for (int32_t i = 0; i < segments; ++i) {
        if (failures[size_t(i)]) std::rethrow_exception(failures[size_t(i)]);
        sectionPieces next = std::move(cuts[size_t(i)]);
        if (i == 0) {
            all = std::move(next);
            continue;
        }
        if (next.elems[0] != all.elems.back())
            throw KestException("line end elem != next line start elem in section. Not implemented.",
                                errorKind::unsupportedFormat);
        if (all.elems.size() + next.elems.size() > size_t(std::numeric_limits<int32_t>::max()))
            throw KestException("Section: the polyline crosses too many faces.", errorKind::outOfRange);
        const double reached = all.dists.back();
        all.dists.back() = reached + next.dists[0];
        for (size_t k = 1; k < next.elems.size(); ++k) {
            all.elems.push_back(next.elems[k]);
            all.dists.push_back(reached + next.dists[k]);
        }
    }
    return all;
}

}  // namespace

sectionPieces sectionPolyline(const nxMesh& m, int32_t n, const double* x, const double* y, faceSearch search,
                              int threads) {
    if (n < 2 || !m.isLonLat || m.nodeX.empty()) return cutPolyline(m, n, x, y, search, threads);
    // On a lon/lat mesh the polyline is taken in one run around the mesh's
    // first node, given in either convention, and measured the short way.
    std::vector<double> px(x, x + n);
    for (double& v : px) v = unwrapLongitude(v, m.nodeX[0]);
    if (!straddlesSeam(m)) return cutPolyline(m, n, px.data(), y, search, threads);
    nxMesh plain = unwrappedCopy(m, threads);
    return cutPolyline(plain, n, px.data(), y, search, threads);
}

int32_t sectionIntersecInit(const nxMesh& m, int32_t n, const double* x, const double* y, sectionCut& last,
                            int threads) {
    last = sectionPolyline(m, n, x, y, faceSearch::indexed, threads);
    return static_cast<int32_t>(last->elems.size());
}

}  // namespace nexolt
