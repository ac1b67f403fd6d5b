#include "spatial/circumference.h"

#include <cmath>
#include <span>

#include "mesh/geometry.h"
#include "spatial/boundary_geometry.h"
#include "support/kest_exception.h"

namespace nexolt {

double angleBetweenLineSegments(double x1, double y1, double x2, double y2, double x3, double y3, bool) {
    const double ax = x2 - x3, ay = y2 - y3;
    const double bx = x2 - x1, by = y2 - y1;
    return std::acos((ax * bx + ay * by) / (std::sqrt(ax * ax + ay * ay) * std::sqrt(bx * bx + by * by)));
}

namespace {

// A mesh that holds no walkable boundary: its contents are inconsistent.
[[noreturn]] void walkFailed(const char* text) { throw KestException(text + errorSuffix(), errorKind::damagedFile); }

// The star and element arrays the walk reads; a mesh that was never built has none.
bool hasStars(const nxMesh& m) {
    const size_t n = size_t(m.nNodes), f = size_t(m.nFaces), e = size_t(m.nElems);
    const nodeStarTable& s = m.nodeStars();
    return m.nodeY.size() >= n && m.nodeX.size() >= n && s.nodeFaceCount.size() >= n && s.nodeFaceOffset.size() >= n &&
           m.faceCode.size() >= f && m.face2node.size() >= 2 * f && m.face2elem.size() >= 2 * f &&
           s.node2face.size() >= size_t(m.nNodeFaces) && m.elemNodeCount.size() >= e && m.elemNodeOffset.size() >= e;
}

std::span<const int32_t> star(const nxMesh& m, int32_t node) {
    const nodeStarTable& s = m.nodeStars();
    return std::span<const int32_t>(s.node2face.data() + s.nodeFaceOffset[node], size_t(s.nodeFaceCount[node]));
}

// The northernmost node on a boundary face, the lowest number among equals;
// nodes that no element uses have no faces and are passed over. -1 if none.
int32_t topNode(const nxMesh& m) {
    int32_t top = -1;
    for (int32_t i = 0; i < m.nNodes; ++i) {
        if (top >= 0 && !(m.nodeY[i] > m.nodeY[top])) continue;
        for (int32_t f : star(m, i))
            if (m.faceCode[f] > 0) {
                top = i;
                break;
            }
    }
    return top;
}

// The face by which the walk leaves `node`, having arrived by face `arrival`.
// Where the boundary passes the node more than once, it leaves by the face
// that bounds the same empty sector as the arrival face: the next boundary
// face turning from the arrival face through the outside of the mesh.
int32_t leavingFace(const nxMesh& m, int32_t node, int32_t arrival) {
    std::vector<int32_t> others;
    for (int32_t f : star(m, node))
        if (m.faceCode[f] > 0 && f != arrival) others.push_back(f);
    if (others.size() <= 1) return others.empty() ? -1 : others.front();
    const int32_t from = otherEnd(m, arrival, node);
    // With the element on the left of the arrival, the outside lies counter-clockwise of the ray back.
    return firstFaceTurning(m, node, from, others, elementOnLeft(m, arrival, from));
}

}  // namespace

std::vector<int32_t> circumferenceFaces(const nxMesh& m) {
    const char* firstFaceMissing =
        "Could not determine first face in cirmumference faces - something wrong with mesh. ";
    const char* walkLost = "Could not determine cirmumference faces - something wrong with mesh. ";
    // A handle without a mesh (its file did not exist) has nothing to walk.
    if (m.nNodes <= 0 || !hasStars(m)) throw KestException(firstFaceMissing + errorSuffix(), errorKind::handleMisuse);

    const int32_t top = topNode(m);
    if (top < 0) walkFailed(firstFaceMissing);

    const double pi = 4.0 * std::atan(1.0);
    int32_t first = -1;
    double steepest = -1e37;
    for (int32_t f : star(m, top)) {
        if (m.faceCode[f] <= 0) continue;
        const double x0 = m.nodeX[m.face2node[2 * f]], y0 = m.nodeY[m.face2node[2 * f]];
        const double x1 = m.nodeX[m.face2node[2 * f + 1]], y1 = m.nodeY[m.face2node[2 * f + 1]];
        double a = angleBetweenLineSegments(x0 + faceLengthOf(m, f), y0, x0, y0, x1, y1, false);
        if (a > pi / 2) a = pi - a;
        if (a > steepest) {
            steepest = a;
            first = f;
        }
    }
    if (first < 0) walkFailed(firstFaceMissing);

    std::vector<int32_t> faces{first};
    const size_t boundaryFaces = size_t(m.nFaces - m.nInnerFaces);
    int32_t current = otherEnd(m, first, top);
    for (;;) {
        const int32_t next = leavingFace(m, current, faces.back());
        if (next < 0) walkFailed(walkLost);
        if (next == first) break;
        faces.push_back(next);
        current = otherEnd(m, next, current);
        if (faces.size() > boundaryFaces)
            walkFailed(
                "Could not determine cirmumference faces - something wrong with mesh. A node with more "
                "than 2 bnd faces ?");
    }
    return faces;
}

std::vector<int32_t> circumferenceNodeList(const nxMesh& m, const std::vector<int32_t>& faces) {
    const size_t n = faces.size();
    std::vector<int32_t> nodes(n);
    if (n == 0) return nodes;
    const auto isEnd = [&](int32_t node, int32_t f) {
        return m.face2node[2 * f] == node || m.face2node[2 * f + 1] == node;
    };
    nodes[0] = m.face2node[2 * faces[0]];
    if (n > 1 && isEnd(nodes[0], faces[1])) nodes[0] = m.face2node[2 * faces[0] + 1];
    for (size_t i = 0; i + 1 < n; ++i) {
        const int32_t f = faces[i];
        nodes[i + 1] = m.face2node[2 * f] != nodes[i] ? m.face2node[2 * f] : m.face2node[2 * f + 1];
    }
    return nodes;
}

const circumferencePolygon& meshCircumference(const nxMesh& m) {
    return m.caches.circumference.build([&] {
        const std::vector<int32_t> nodes = circumferenceNodeList(m, circumferenceFaces(m));
        circumferencePolygon p{std::vector<double>(nodes.size()), std::vector<double>(nodes.size())};
        for (size_t i = 0; i < nodes.size(); ++i) {
            p.x[i] = m.nodeX[nodes[i]];
            p.y[i] = m.nodeY[nodes[i]];
        }
        return p;
    });
}

}  // namespace nexolt
