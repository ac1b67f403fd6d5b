#include "spatial/boundary_rings.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "spatial/boundary_geometry.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

namespace {

[[noreturn]] void ringsFailed(int32_t node) {
    throw KestException(
        "Could not determine boundary rings - something wrong with mesh at node " + num2str(node) + "." + errorSuffix(),
        errorKind::damagedFile);
}

bool isBuilt(const nxMesh& m) {
    const size_t n = size_t(std::max(m.nNodes, 0)), f = size_t(std::max(m.nFaces, 0)),
                 e = size_t(std::max(m.nElems, 0));
    return m.nodeX.size() >= n && m.nodeY.size() >= n && m.faceCode.size() >= f && m.face2node.size() >= 2 * f &&
           m.face2elem.size() >= 2 * f && m.elemNodeCount.size() >= e && m.elemNodeOffset.size() >= e;
}

// The boundary faces directed with their element on the left, and at each
// node the faces that leave it.
struct directedBoundary {
    std::vector<int32_t> tail, head;           // per face; -1 for inner faces
    std::vector<int32_t> outOffset, outFaces;  // faces leaving node i: outFaces[outOffset[i] .. outOffset[i+1])

    explicit directedBoundary(const nxMesh& m)
        : tail(size_t(m.nFaces), -1), head(size_t(m.nFaces), -1), outOffset(size_t(m.nNodes) + 1, 0) {
        for (int32_t f = 0; f < m.nFaces; ++f) {
            if (m.faceCode[f] <= 0) continue;
            const int32_t a = m.face2node[2 * f], b = m.face2node[2 * f + 1];
            const bool forward = elementOnLeft(m, f, a);
            tail[f] = forward ? a : b;
            head[f] = forward ? b : a;
            ++outOffset[size_t(tail[f]) + 1];
        }
        for (size_t i = 0; i + 1 < outOffset.size(); ++i) outOffset[i + 1] += outOffset[i];
        outFaces.resize(size_t(outOffset.back()));
        std::vector<int32_t> fill(outOffset.begin(), outOffset.end() - 1);
        for (int32_t f = 0; f < m.nFaces; ++f)
            if (tail[f] >= 0) outFaces[size_t(fill[size_t(tail[f])]++)] = f;
    }
    std::span<const int32_t> leaving(int32_t node) const {
        return std::span<const int32_t>(outFaces.data() + outOffset[node],
                                        size_t(outOffset[node + 1] - outOffset[node]));
    }
};

// The face that follows boundary face f at its head c among the faces
// `leaving` c: the first one turning from the ray back along f through the
// mesh (clockwise, with the mesh on the left) or through the outside
// (counter-clockwise).
int32_t follower(const nxMesh& m, const directedBoundary& d, int32_t f, std::span<const int32_t> leaving,
                 bool throughOutside) {
    return leaving.size() == 1 ? leaving[0] : firstFaceTurning(m, d.head[f], d.tail[f], leaving, throughOutside);
}

// The outlines of the mesh's pieces: after each face, the next face leaving its
// head turning through the mesh, so pieces that only touch at a node keep
// apart. Every face follows exactly one other, or the mesh is inconsistent.
std::vector<int32_t> outlineSuccessors(const nxMesh& m, const directedBoundary& d) {
    std::vector<int32_t> next(size_t(m.nFaces), -1);
    std::vector<bool> taken(size_t(m.nFaces), false);
    for (int32_t f = 0; f < m.nFaces; ++f) {
        if (d.tail[f] < 0) continue;
        const int32_t g = follower(m, d, f, d.leaving(d.head[f]), false);
        if (g < 0 || taken[size_t(g)]) ringsFailed(d.head[f]);
        taken[size_t(g)] = true;
        next[size_t(f)] = g;
    }
    return next;
}

// Where an outline passes a node more than once (an island or bay touching it
// there), its faces at that node are linked again across the empty sectors,
// which splits it into simple rings: the piece's exterior and its islands.
void relinkAtPinches(const nxMesh& m, const directedBoundary& d, const std::vector<int32_t>& outline,
                     std::vector<int32_t>& visits, std::vector<int32_t>& next) {
    for (int32_t f : outline) ++visits[size_t(d.tail[f])];
    std::vector<std::pair<int32_t, int32_t>> atPinch;  // (node, face leaving it)
    for (int32_t f : outline)
        if (visits[size_t(d.tail[f])] > 1) atPinch.push_back({d.tail[f], f});
    std::sort(atPinch.begin(), atPinch.end());
    std::vector<int32_t> leaving(atPinch.size());
    for (size_t k = 0; k < atPinch.size(); ++k) leaving[k] = atPinch[k].second;
    std::vector<int32_t> targets;
    for (int32_t f : outline) {
        const int32_t c = d.head[f];
        if (visits[size_t(c)] <= 1) continue;
        const auto first = std::lower_bound(atPinch.begin(), atPinch.end(), std::pair<int32_t, int32_t>{c, -1});
        const std::span<const int32_t> out(leaving.data() + (first - atPinch.begin()), size_t(visits[size_t(c)]));
        next[size_t(f)] = follower(m, d, f, out, true);
        targets.push_back(next[size_t(f)]);
    }
    for (int32_t f : outline) visits[size_t(d.tail[f])] = 0;
    // Each face leaving a pinch must follow exactly one face arriving there.
    std::sort(targets.begin(), targets.end());
    const auto twice = std::adjacent_find(targets.begin(), targets.end());
    if (twice != targets.end()) ringsFailed(d.tail[*twice]);
}

// Twice the signed area of the ring, about its first node; on a lon/lat mesh
// each longitude unwrapped around the one before, so a ring across 180
// degrees keeps its shape.
double twiceSignedArea(const nxMesh& m, const std::vector<int32_t>& nodes) {
    const double x0 = m.nodeX[nodes[0]], y0 = m.nodeY[nodes[0]];
    double sum = 0, xa = nodeXNear(m, nodes[1], x0);
    for (size_t k = 1; k + 1 < nodes.size(); ++k) {
        const int32_t a = nodes[k], b = nodes[k + 1];
        const double xb = nodeXNear(m, b, xa);
        sum += (xa - x0) * (m.nodeY[b] - y0) - (xb - x0) * (m.nodeY[a] - y0);
        xa = xb;
    }
    return sum;
}

boundaryRing makeRing(const nxMesh& m, std::vector<int32_t> nodes) {
    if (nodes.size() < 3) ringsFailed(nodes.front());
    const auto top = std::min_element(nodes.begin(), nodes.end(), [&](int32_t a, int32_t b) {
        return m.nodeY[a] > m.nodeY[b] || (m.nodeY[a] == m.nodeY[b] && a < b);
    });
    std::rotate(nodes.begin(), top, nodes.end());
    const double twice = twiceSignedArea(m, nodes);
    return boundaryRing{std::move(nodes), twice > 0, std::fabs(twice) / 2};
}

// The cycles of `next` through the faces of one outline, as node lists. A
// cycle through a node twice (a face from a node to itself, elements that
// overlap) is no ring. `ringOf` holds, per node, the last ring that passed it.
void traceRings(const nxMesh& m, const directedBoundary& d, const std::vector<int32_t>& outline,
                const std::vector<int32_t>& next, std::vector<bool>& done, std::vector<int32_t>& ringOf,
                std::vector<boundaryRing>& rings) {
    for (int32_t f : outline) {
        if (done[size_t(f)]) continue;
        const auto id = static_cast<int32_t>(rings.size());
        std::vector<int32_t> nodes;
        for (int32_t g = f; !done[size_t(g)]; g = next[size_t(g)]) {
            done[size_t(g)] = true;
            if (ringOf[size_t(d.tail[g])] == id) ringsFailed(d.tail[g]);
            ringOf[size_t(d.tail[g])] = id;
            nodes.push_back(d.tail[g]);
        }
        rings.push_back(makeRing(m, std::move(nodes)));
    }
}

}  // namespace

boundaryRingSet findBoundaryRings(const nxMesh& m) {
    if (!isBuilt(m)) throw KestException("Boundary rings: the mesh was not built.", errorKind::handleMisuse);
    const directedBoundary d(m);
    std::vector<int32_t> next = outlineSuccessors(m, d);

    std::vector<boundaryRing> rings;
    std::vector<int32_t> visits(size_t(m.nNodes), 0);
    std::vector<int32_t> ringOf(size_t(m.nNodes), -1);
    std::vector<bool> inOutline(size_t(m.nFaces), false), done(size_t(m.nFaces), false);
    for (int32_t f = 0; f < m.nFaces; ++f) {
        if (d.tail[f] < 0 || inOutline[size_t(f)]) continue;
        std::vector<int32_t> outline;
        for (int32_t g = f; !inOutline[size_t(g)]; g = next[size_t(g)]) {
            inOutline[size_t(g)] = true;
            outline.push_back(g);
        }
        relinkAtPinches(m, d, outline, visits, next);
        traceRings(m, d, outline, next, done, ringOf, rings);
    }
    std::stable_sort(rings.begin(), rings.end(), [](const boundaryRing& a, const boundaryRing& b) {
        return a.exterior != b.exterior ? a.exterior : a.area > b.area;
    });
    return boundaryRingSet{std::move(rings)};
}

const boundaryRingSet& meshBoundaryRings(const nxMesh& m) {
    return m.caches.boundaryRings.build([&] { return findBoundaryRings(m); });
}

}  // namespace nexolt
