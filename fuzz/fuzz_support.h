#pragma once
// What the harnesses share: the spatial queries run on a mesh that came from
// outside input, with the indexed answers held against the plain scans that
// define them. A KestException is the sound answer to bad input; anything
// else (another exception, a failed check, a sanitizer report) is a fault.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "mesh/mesh3d.h"
#include "spatial/boundary_rings.h"
#include "spatial/circumference.h"
#include "spatial/kd_tree.h"
#include "spatial/plain_scan.h"
#include "spatial/point_location.h"
#include "spatial/section.h"
#include "spatial/section_mesh.h"
#include "support/kest_exception.h"

namespace nexolt::fuzz {

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// Set NEXOLT_FUZZ_TRACE to see the messages of rejected inputs (triage, seeds).
inline bool tracing() {
    static const bool on = std::getenv("NEXOLT_FUZZ_TRACE") != nullptr;
    return on;
}

// Runs f; a KestException is an accepted outcome. Returns whether f completed.
inline bool tolerate(const std::function<void()>& f) {
    try {
        f();
        return true;
    } catch (const KestException& e) {
        if (tracing()) std::fprintf(stderr, "rejected: %s\n", e.message.c_str());
        return false;
    }
}

// Index and scan must agree exactly while the arithmetic of the exact tests
// cannot overflow: beyond about 1e154 the polygon test's products and the
// tree's squared distances become infinite and the scan answers at random.
inline bool moderateCoordinates(const nxMesh& m) {
    for (int32_t i = 0; i < m.nNodes; ++i)
        if (!(std::fabs(m.nodeX[size_t(i)]) < 1e100 && std::fabs(m.nodeY[size_t(i)]) < 1e100)) return false;
    return true;
}

inline void printMesh(const nxMesh& m) {
    for (int32_t i = 0; i < m.nNodes; ++i)
        std::fprintf(stderr, "node %d: %.17g %.17g\n", i, m.nodeX[size_t(i)], m.nodeY[size_t(i)]);
    for (int32_t e = 0; e < m.nElems; ++e) {
        std::fprintf(stderr, "elem %d:", e);
        for (int32_t k = 0; k < m.elemNodeCount[size_t(e)]; ++k)
            std::fprintf(stderr, " %d", m.elem2node[size_t(m.elemNodeOffset[size_t(e)] + k)]);
        std::fprintf(stderr, "\n");
    }
}

struct point {
    double x, y;
};

// Point location and nearest element at each point, each held against its scan.
inline void locatePoints(const nxMesh& m, const std::vector<point>& points) {
    const bool moderate = moderateCoordinates(m);
    for (const point& q : points) {
        int32_t found = -2;
        tolerate([&] { found = pointElemQuery(m, q.x, q.y); });
        check(found >= -2 && found < m.nElems, "pointElem answers an element of the mesh or -1");
        int32_t atPoint = -2;
        const bool comparable = moderate && std::fabs(q.x) < 1e100 && std::fabs(q.y) < 1e100;
        if (tolerate([&] { atPoint = elemAtPoint(m, q.x, q.y); }) && m.isBuilt && comparable) {
            const int32_t scanned = elemAtPointScan(m, q.x, q.y);
            if (atPoint != scanned && tracing()) {
                std::fprintf(stderr, "point (%.17g, %.17g): indexed %d, scan %d\n", q.x, q.y, atPoint, scanned);
                printMesh(m);
            }
            check(atPoint == scanned, "indexed point location equals the scan");
        }
        for (int32_t force = 0; force < 2; ++force) {
            int32_t near = -2;
            tolerate([&] { near = pointElemNearestQuery(m, q.x, q.y, force); });
            check(near >= -2 && near < m.nElems, "pointElemNearest answers an element of the mesh or -1");
        }
        if (comparable && m.isBuilt && m.nElems > 0) {
            int32_t near = -2;
            if (tolerate([&] { near = nearestElem(meshKdTree(m), q.x, q.y); }))
                check(near == nearestElemScan(m, q.x, q.y), "the tree's nearest element equals the scan");
        }
    }
}

inline void walkCircumference(const nxMesh& m) {
    tolerate([&] {
        const std::vector<int32_t> faces = circumferenceFaces(m);
        const std::vector<int32_t> nodes = circumferenceNodeList(m, faces);
        for (int32_t n : nodes) check(n >= 0 && n < m.nNodes, "the circumference lists nodes of the mesh");
    });
    tolerate([&] { meshCircumference(m); });
}

// The boundary rings share out the boundary faces: each ring is simple and
// made of mesh nodes, and together they have one node per boundary face.
inline void findRings(const nxMesh& m) {
    tolerate([&] {
        const boundaryRingSet& set = meshBoundaryRings(m);
        size_t total = 0;
        std::vector<int32_t> seenIn(size_t(std::max(m.nNodes, 0)), -1);
        for (size_t r = 0; r < set.rings.size(); ++r) {
            check(set.rings[r].nodes.size() >= 3, "a boundary ring has at least three nodes");
            for (int32_t n : set.rings[r].nodes) {
                check(n >= 0 && n < m.nNodes, "the boundary rings list nodes of the mesh");
                check(seenIn[size_t(n)] != int32_t(r), "a boundary ring passes each node once");
                seenIn[size_t(n)] = int32_t(r);
            }
            total += set.rings[r].nodes.size();
        }
        size_t boundaryFaces = 0;
        for (int32_t f = 0; f < m.nFaces; ++f) boundaryFaces += m.faceCode[f] > 0;
        check(total == boundaryFaces, "the boundary rings use every boundary face once");
    });
}

// Cuts the polyline, holds the pieces against the cut that tests every face,
// and builds the section mesh from the stored pieces as ise2VMesh does.
inline void cutSection(const nxMesh3D& m3, const std::vector<point>& line, int32_t requested) {
    std::vector<double> x, y;
    for (const point& q : line) {
        x.push_back(q.x);
        y.push_back(q.y);
    }
    const int32_t n = int32_t(line.size());
    sectionPieces indexed, every;
    bool indexedDone = false, everyDone = false;
    std::string indexedError, everyError;
    try {
        indexed = sectionPolyline(m3.mesh, n, x.data(), y.data(), faceSearch::indexed);
        indexedDone = true;
    } catch (const KestException& e) {
        indexedError = e.message;
    }
    if (m3.mesh.isBuilt && moderateCoordinates(m3.mesh)) {
        try {
            every = sectionPolyline(m3.mesh, n, x.data(), y.data(), faceSearch::everyFace);
            everyDone = true;
        } catch (const KestException& e) {
            everyError = e.message;
        }
        check(indexedDone == everyDone && indexedError == everyError, "indexed and full section agree on failing");
        if (indexedDone) {
            check(indexed.elems == every.elems, "indexed section crosses the elements of the full one");
            check(indexed.dists.size() == every.dists.size(), "indexed section has the pieces of the full one");
            for (size_t k = 0; k < indexed.dists.size(); ++k)
                check(
                    indexed.dists[k] == every.dists[k] || (std::isnan(indexed.dists[k]) && std::isnan(every.dists[k])),
                    "indexed section has the distances of the full one");
        }
    }

    int32_t pieces = 0;
    sectionCut cut;
    if (!tolerate([&] { pieces = sectionIntersecInit(m3.mesh, n, x.data(), y.data(), cut); })) return;
    check(cut && pieces == int32_t(cut->elems.size()), "sectionIntersecInit counts the stored pieces");
    if (!m3.layersBuilt) return;
    const int32_t count = requested < 0 ? pieces : requested;
    std::vector<int32_t> elems(size_t(std::max(count, 0)) + 1);
    std::vector<double> dists(elems.size());
    nxMesh3D target;
    tolerate([&] { sectionToLayeredMesh(m3, cut, count, elems.data(), dists.data(), target); });
}

// Points derived from the mesh itself: nodes, element centres and the midpoints
// of first edges, where the exact tests are most delicate.
inline std::vector<point> meshPoints(const nxMesh& m, size_t most) {
    std::vector<point> points;
    for (int32_t i = 0; i < m.nNodes && points.size() < most; ++i)
        points.push_back({m.nodeX[size_t(i)], m.nodeY[size_t(i)]});
    if (!m.isBuilt) return points;
    for (int32_t e = 0; e < m.nElems && points.size() < 2 * most; ++e) {
        points.push_back({m.elemCentreX[size_t(e)], m.elemCentreY[size_t(e)]});
        const int32_t o = m.elemNodeOffset[size_t(e)];
        points.push_back({(m.elemCorners().elemNodeX[size_t(o)] + m.elemCorners().elemNodeX[size_t(o) + 1]) / 2,
                          (m.elemCorners().elemNodeY[size_t(o)] + m.elemCorners().elemNodeY[size_t(o) + 1]) / 2});
    }
    return points;
}

// The queries on a mesh read from a file: points and a section line taken
// from the mesh.
inline void queryReadMesh(const nxMesh3D& m3) {
    const nxMesh& m = m3.mesh;
    if (!m.isBuilt) return;
    const std::vector<point> points = meshPoints(m, 6);
    locatePoints(m, points);
    walkCircumference(m);
    findRings(m);
    if (points.size() >= 2) cutSection(m3, points, -1);
}

}  // namespace nexolt::fuzz
