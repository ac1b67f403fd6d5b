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
    throw KestException("Could not determine boundary rings - something wrong with mesh at node " + num2str(node) + "." +
                            errorSuffix(),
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
    std::vector<int32_t> tail, head;            // per face; -1 for inner faces
    std::vector<int32_t> outOffset, outFaces;   // faces leaving node i: outFaces[outOffset[i] .. outOffset[i+1])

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

// After each boundary face, the face that bounds the same empty sector at its
// head: the next face leaving the head, turning from the arrival through the
// outside (counter-clockwise from the ray back, with the mesh on the left).
// Every face follows exactly one other, or the mesh is inconsistent.
std::vector<int32_t> successors(const nxMesh& m, const directedBoundary& d) {
    std::vector<int32_t> next(size_t(m.nFaces), -1);
    std::vector<bool> taken(size_t(m.nFaces), false);
    for (int32_t f = 0; f < m.nFaces; ++f) {
        if (d.tail[f] < 0) continue;
        const int32_t c = d.head[f];
        const std::span<const int32_t> out = d.leaving(c);
        const int32_t g = out.size() == 1 ? out[0] : firstFaceTurning(m, c, d.tail[f], out, true);
        if (g < 0 || taken[size_t(g)]) ringsFailed(c);
        taken[size_t(g)] = true;
        next[size_t(f)] = g;
    }
    return next;
}

// Twice the signed area of the ring, about its first node.
double twiceSignedArea(const nxMesh& m, const std::vector<int32_t>& nodes) {
    const double x0 = m.nodeX[nodes[0]], y0 = m.nodeY[nodes[0]];
    double sum = 0;
    for (size_t k = 1; k + 1 < nodes.size(); ++k) {
        const int32_t a = nodes[k], b = nodes[k + 1];
        sum += (m.nodeX[a] - x0) * (m.nodeY[b] - y0) - (m.nodeX[b] - x0) * (m.nodeY[a] - y0);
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

// Splits a closed walk into simple rings: whenever a node comes round again,
// the loop since its last visit is a ring of its own.
void splitIntoRings(const nxMesh& m, const std::vector<int32_t>& walk, std::vector<int32_t>& position,
                    std::vector<boundaryRing>& rings) {
    std::vector<int32_t> open;
    for (int32_t node : walk) {
        const int32_t seen = position[size_t(node)];
        if (seen >= 0) {
            rings.push_back(makeRing(m, std::vector<int32_t>(open.begin() + seen, open.end())));
            for (size_t k = size_t(seen) + 1; k < open.size(); ++k) position[size_t(open[k])] = -1;
            open.resize(size_t(seen) + 1);
            continue;
        }
        position[size_t(node)] = int32_t(open.size());
        open.push_back(node);
    }
    for (int32_t node : open) position[size_t(node)] = -1;
    rings.push_back(makeRing(m, std::move(open)));
}

}  // namespace

boundaryRingSet findBoundaryRings(const nxMesh& m) {
    if (!isBuilt(m))
        throw KestException("Boundary rings: the mesh was not built.", errorKind::handleMisuse);
    const directedBoundary d(m);
    const std::vector<int32_t> next = successors(m, d);

    std::vector<boundaryRing> rings;
    std::vector<int32_t> position(size_t(m.nNodes), -1);
    std::vector<bool> done(size_t(m.nFaces), false);
    for (int32_t f = 0; f < m.nFaces; ++f) {
        if (d.tail[f] < 0 || done[size_t(f)]) continue;
        std::vector<int32_t> walk;
        for (int32_t g = f; !done[size_t(g)]; g = next[size_t(g)]) {
            done[size_t(g)] = true;
            walk.push_back(d.tail[g]);
        }
        splitIntoRings(m, walk, position, rings);
    }
    std::stable_sort(rings.begin(), rings.end(), [](const boundaryRing& a, const boundaryRing& b) {
        return a.exterior != b.exterior ? a.exterior : a.area > b.area;
    });
    return boundaryRingSet{std::move(rings)};
}

const boundaryRingSet& meshBoundaryRings(nxMesh& m) {
    if (!m.boundaryRings) m.boundaryRings = std::make_shared<const boundaryRingSet>(findBoundaryRings(m));
    return *m.boundaryRings;
}

}  // namespace nexolt
