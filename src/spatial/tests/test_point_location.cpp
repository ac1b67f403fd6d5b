#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "spatial/boundary_rings.h"
#include "spatial/circumference.h"
#include "spatial/kd_tree.h"
#include "spatial/plain_scan.h"
#include "spatial/point_location.h"
#include "spatial/tests/spatial_fixtures.h"

using namespace nexolt;
using namespace nexolt::fixtures;

TEST(PointLocation, TwoTriangleSquare) {
    // Elements 0 = (0,0) (1,0) (0,1) and 1 = (1,0) (1,1) (0,1); centres (1/3, 1/3) and (2/3, 2/3).
    nxMesh m = built(twoTriangleSquare());
    struct probe {
        double x, y;
        int32_t containing, nearestFirst, nearestForced;
    };
    const probe probes[] = {
        {0.25, 0.25, 0, 0, 0}, {0.9, 0.8, 1, 1, 1},
        {0.5, 0.5, 1, 1, 1},   // on the shared edge: the half-open rule gives it to element 1 only
        {0.0, 0.0, 0, 0, 0},   // a corner node claimed by element 0
        {1.0, 1.0, -1, 1, 1},  // the top-right corner: no element claims it
        {2.0, 0.1, -1, 1, 1},  // outside: nearest centre
        {-1.0, 0.5, -1, 0, 0},
    };
    for (const probe& p : probes) {
        SCOPED_TRACE(testing::Message() << "(" << p.x << ", " << p.y << ")");
        EXPECT_EQ(pointElemQuery(m, p.x, p.y), p.containing);
        EXPECT_EQ(pointElemNearestQuery(m, p.x, p.y, 0), p.nearestFirst);
        EXPECT_EQ(pointElemNearestQuery(m, p.x, p.y, 1), p.nearestForced);
    }
}

TEST(PointLocation, IslandPointsFallBackToNearestCentre) {
    // 3 x 3 squares without the middle one (element k = row-major cell, skipping cell 4).
    nxMesh m = squareGrid(3, 3, {4});
    EXPECT_EQ(pointElemQuery(m, 1.5, 1.45), -1);
    EXPECT_EQ(pointElemNearestQuery(m, 1.5, 1.45, 0), 1);  // centre (1.5, 0.5) is nearest
    // The middle of the island is equally far from four centres: the lowest number wins.
    EXPECT_EQ(pointElemNearestQuery(m, 1.5, 1.5, 0), 1);
    EXPECT_EQ(pointElemNearestQuery(m, 1.5, 2.4, 0), 6);
    EXPECT_EQ(pointElemNearestQuery(m, 3.5, 1.5, 0), 4);  // cell 5 is element 4
}

TEST(PointLocation, LongThinElementsContainingAndNearestDiffer) {
    // A 10 x 1 strip (centre (5, 0.5)) beside a unit square (centre (10.5, 0.5)).
    nxMesh m;
    setInputs(m, {0, 10, 11, 11, 10, 0}, {0, 0, 0, 1, 1, 1}, {99, 99, 99, 99, 99, 99}, {{0, 1, 4, 5}, {1, 2, 3, 4}});
    m = built(std::move(m));
    EXPECT_EQ(pointElemQuery(m, 9.9, 0.5), 0);
    EXPECT_EQ(pointElemNearestQuery(m, 9.9, 0.5, 0), 0);
    EXPECT_EQ(pointElemNearestQuery(m, 9.9, 0.5, 1), 1);
    EXPECT_EQ(pointElemNearestQuery(m, 5, 0.5, 1), 0);  // exactly on a centre
}

TEST(PointLocation, MeshWithoutElementsAnswersMinusOneAndBuildsNothing) {
    nxMesh m;
    for (int32_t force : {0, 1}) EXPECT_EQ(pointElemNearestQuery(m, 0.5, 0.5, force), -1);
    EXPECT_EQ(pointElemQuery(m, 0.5, 0.5), -1);
    EXPECT_FALSE(m.caches.circumference.built());
    EXPECT_FALSE(m.caches.kdTree);
    EXPECT_FALSE(m.caches.index);
}

TEST(PointLocation, CachesAreBuiltOnceAndOnlyWhenNeeded) {
    nxMesh m = built(generatedMesh(6, 6, 0.2, 1, false));
    pointElemNearestQuery(m, 2.5, 2.5, 1);
    EXPECT_FALSE(m.caches.circumference.built());  // forced nearest needs no circumference
    const elemKdTree* tree = m.caches.kdTree.get();
    ASSERT_NE(tree, nullptr);
    pointElemNearestQuery(m, -3, 2.5, 0);
    pointElemNearestQuery(m, 2.5, 2.5, 0);
    pointElemNearestQuery(m, 4.1, 0.2, 1);
    EXPECT_EQ(m.caches.kdTree.get(), tree);
    EXPECT_FALSE(m.caches.circumference.built());  // point queries never walk the boundary
}

TEST(PointLocation, NearestGivesTheContainingElementInEveryPartAndAtPinches) {
    // Two parts: a unit square on top (it holds the northernmost node, so the
    // boundary walk sees only it) and, far below, a 10 x 1 strip (centre
    // (5, -4.5)) beside a unit square (centre (10.5, -4.5)).
    nxMesh parts;
    setInputs(parts, {0, 1, 1, 0, 0, 10, 11, 11, 10, 0}, {0, 0, 1, 1, -5, -5, -5, -4, -4, -4},
              std::vector<int32_t>(10, 99), {{0, 1, 2, 3}, {4, 5, 8, 9}, {5, 6, 7, 8}});
    parts = built(std::move(parts));
    // Two unit squares touching at the corner (1, 1): the boundary meets itself there.
    nxMesh pinched;
    setInputs(pinched, {0, 1, 1, 0, 2, 2, 1}, {0, 0, 1, 1, 1, 2, 2}, std::vector<int32_t>(7, 99),
              {{0, 1, 2, 3}, {2, 4, 5, 6}});
    pinched = built(std::move(pinched));
    struct probe {
        nxMesh* m;
        double x, y;
        int32_t expected;
    };
    const probe probes[] = {
        {&parts, 9.9, -4.5, 1},  // in the strip, nearer the square's centre
        {&parts, 10.2, -4.5, 2}, {&parts, 0.5, 0.5, 0},
        {&parts, 5.0, -2.0, 1},   // between the parts: nearest centre (5, -4.5)
        {&parts, 11.5, -4.5, 2},  // outside: nearest centre
        {&pinched, 0.2, 0.9, 0}, {&pinched, 1.1, 1.9, 1},
        {&pinched, 1.0, 1.0, 1},  // the pinch node: the first element that claims it
        {&pinched, 1.6, 0.5, 1},  // in the empty corner: nearest centre (1.5, 1.5)
    };
    for (const probe& p : probes) {
        SCOPED_TRACE(testing::Message() << "(" << p.x << ", " << p.y << ")");
        EXPECT_EQ(pointElemNearestQuery(*p.m, p.x, p.y, 0), p.expected);
        const int32_t containing = pointElemQuery(*p.m, p.x, p.y);
        if (containing >= 0) {
            EXPECT_EQ(containing, p.expected);
        }
    }
    EXPECT_FALSE(parts.caches.circumference.built());
    EXPECT_FALSE(pinched.caches.circumference.built());
}

TEST(NearestElement, TreeStaysValidWithSharedCoordinates) {
    // Heavily repeated coordinates (a regular grid's centres share x and y
    // values): every split must keep lower keys left and higher keys right,
    // and the answer is the least distance, ties to the lowest element.
    fixtureRandom rnd(11);
    std::vector<double> cx, cy;
    for (int k = 0; k < 3000; ++k) {
        cx.push_back(std::floor((rnd.next() + 1) * 6));
        cy.push_back(std::floor((rnd.next() + 1) * 4) * 0.5);
    }
    const int32_t n = static_cast<int32_t>(cx.size());
    const elemKdTree tree = buildElemKdTree(cx, cy, n);

    // Every centre once; every subtree one block of centres holding keys on
    // the proper side of each ancestor's split, the lower side next in the
    // node array and the upper side after it.
    std::vector<int> seen(n, 0);
    for (const kdCentre& c : tree.centres) {
        ++seen[c.elem];
        EXPECT_EQ(c.x, cx[c.elem]);
        EXPECT_EQ(c.y, cy[c.elem]);
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; }));
    struct bound {
        double lo[2], hi[2];
    };
    struct visit {
        int32_t at;
        int axis;
        bound b;
    };
    std::vector<visit> stack{{0, 0, {{-INFINITY, -INFINITY}, {INFINITY, INFINITY}}}};
    int32_t inBuckets = 0, visited = 0;
    while (!stack.empty()) {
        const visit v = stack.back();
        stack.pop_back();
        ++visited;
        const kdNode& node = tree.nodes[size_t(v.at)];
        if (node.upper < 0) {
            inBuckets += node.end - node.begin;
            for (int32_t i = node.begin; i < node.end; ++i) {
                const kdCentre& c = tree.centres[size_t(i)];
                EXPECT_TRUE(c.x >= v.b.lo[0] && c.x <= v.b.hi[0] && c.y >= v.b.lo[1] && c.y <= v.b.hi[1]);
            }
            continue;
        }
        const kdNode& lower = tree.nodes[size_t(v.at) + 1];
        const kdNode& upper = tree.nodes[size_t(node.upper)];
        EXPECT_EQ(lower.begin, node.begin);
        EXPECT_EQ(lower.end, upper.begin);
        EXPECT_EQ(upper.end, node.end);
        bound lo = v.b, hi = v.b;
        lo.hi[v.axis] = node.split;
        hi.lo[v.axis] = node.split;
        stack.push_back({v.at + 1, 1 - v.axis, lo});
        stack.push_back({node.upper, 1 - v.axis, hi});
    }
    EXPECT_EQ(inBuckets, n);
    EXPECT_EQ(visited, static_cast<int32_t>(tree.nodes.size()));

    nxMesh centres;  // the brute-force reference reads only these fields
    centres.nElems = n;
    centres.elemCentreX = cx;
    centres.elemCentreY = cy;
    for (int k = 0; k < 2000; ++k) {
        // Half the queries sit on the lattice of centres, where ties abound.
        const double qx = k % 2 ? (rnd.next() + 1) * 7 - 1 : std::floor((rnd.next() + 1) * 6);
        const double qy = k % 2 ? (rnd.next() + 1) * 3 - 1 : std::floor((rnd.next() + 1) * 4) * 0.5;
        ASSERT_EQ(nearestElem(tree, qx, qy), nearestElemScan(centres, qx, qy)) << qx << ", " << qy;
    }
    EXPECT_EQ(nearestElem(tree, NAN, 1.0), -1);
    EXPECT_EQ(nearestElem(buildElemKdTree({}, {}, 0), 1.0, 1.0), -1);
}

TEST(NearestElement, EveryCentreOfARegularGridFindsItsOwnElement) {
    nxMesh m = built(generatedMesh(30, 20, 0.0, 1, false));
    for (int32_t e = 0; e < m.nElems; ++e)
        ASSERT_EQ(pointElemNearestQuery(m, m.elemCentreX[e], m.elemCentreY[e], 1), e);
}

namespace {

// The plain answer of pointElemNearest: the containing element, else the nearest centre.
int32_t nearestReference(const nxMesh& m, double x, double y, int32_t force) {
    if (force == 0) {
        const int32_t e = elemAtPointScan(m, x, y);
        if (e >= 0) return e;
    }
    return nearestElemScan(m, x, y);
}

}  // namespace

TEST(PointLocation, IndexedQueriesEqualPlainScansOnAMixedMesh) {
    // 2400 cells, half quadrilaterals, half triangle pairs: 3600 elements; once
    // near the origin and once at projected-metre magnitudes.
    for (double offset : {0.0, 5.0e6}) {
        SCOPED_TRACE(offset);
        nxMesh m = built(shifted(generatedMesh(60, 40, 0.25, 7, true), offset, offset));
        meshCircumference(m);
        std::vector<double> px, py;
        fixtureRandom rnd(5);
        for (int k = 0; k < 6000; ++k) {
            px.push_back(offset + 31 * rnd.next() + 30);
            py.push_back(offset + 22 * rnd.next() + 20);
        }
        for (int32_t i = 0; i < m.nNodes; ++i) {  // nodes: shared by up to four elements
            px.push_back(m.nodeX[i]);
            py.push_back(m.nodeY[i]);
        }
        for (int32_t f = 0; f < m.nFaces; ++f) {  // on faces: shared edges and the outer boundary
            const int32_t a = m.face2node[2 * f], b = m.face2node[2 * f + 1];
            const double t = f % 3 == 0 ? 0.5 : (rnd.next() + 1) / 2;
            px.push_back(m.nodeX[a] + t * (m.nodeX[b] - m.nodeX[a]));
            py.push_back(m.nodeY[a] + t * (m.nodeY[b] - m.nodeY[a]));
        }
        for (int32_t e = 0; e < m.nElems; e += 7) {
            px.push_back(m.elemCentreX[e]);
            py.push_back(m.elemCentreY[e]);
        }
        for (size_t k = 0; k < px.size(); ++k) {
            const double x = px[k], y = py[k];
            ASSERT_EQ(pointElemQuery(m, x, y), elemAtPointScan(m, x, y)) << k << ": " << x << ", " << y;
            for (int32_t force : {0, 1})
                ASSERT_EQ(pointElemNearestQuery(m, x, y, force), nearestReference(m, x, y, force))
                    << k << ": " << x << ", " << y << " force " << force;
        }
    }
}

TEST(PointLocation, LonLatMeshAcross180Degrees) {
    // Two 0.1 degree squares either side of 180, written in the -180..180
    // convention: element 0 spans 179.9 to 180 (its east corners written as
    // -180), element 1 spans -180 to -179.9.
    nxMesh m;
    setInputs(m, {179.9, -180, -180, 179.9, -179.9, -179.9}, {0, 0, 0.1, 0.1, 0, 0.1}, std::vector<int32_t>(6, 99),
              {{0, 1, 2, 3}, {1, 4, 5, 2}});
    m.projection = "LONLAT";
    m = built(std::move(m));
    struct probe {
        double x, y;
        int32_t containing, nearest;
    };
    const probe probes[] = {
        {179.95, 0.05, 0, 0},    {-179.95, 0.05, 1, 1},
        {179.99999, 0.05, 0, 0},                      // between the mesh's largest longitude and the seam
        {180.05, 0.05, 1, 1},                         // the 0..360 convention
        {-180.05, 0.05, 0, 0},   {0.0, 0.05, -1, 0},  // half the globe away: no element, nearest by degrees
        {179.99, 0.3, -1, 0},                         // outside, nearest the short way round
        {-179.99, 0.3, -1, 1},
    };
    for (const probe& p : probes) {
        SCOPED_TRACE(testing::Message() << "(" << p.x << ", " << p.y << ")");
        EXPECT_EQ(pointElemQuery(m, p.x, p.y), p.containing);
        EXPECT_EQ(pointElemNearestQuery(m, p.x, p.y, 0), p.containing >= 0 ? p.containing : p.nearest);
        if (p.containing >= 0) {
            EXPECT_EQ(pointElemNearestQuery(m, p.x, p.y, 1), p.nearest);
        }
    }
}

TEST(SpatialIndexBuild, AnyThreadCountBuildsTheSameIndexesAndAnswers) {
    // Large enough that the boxes, the cell lists and the subtrees are split
    // over threads; at projected-metre magnitudes, with float32-rounded nodes.
    nxMesh base = generatedMesh(150, 120, 0.3, 5, true);  // cells of 100 m
    for (double& c : base.nodeX) c = static_cast<float>(5.0e5 + 100 * c);
    for (double& c : base.nodeY) c = static_cast<float>(6.0e6 + 100 * c);
    const nxMesh one = built(base);
    ASSERT_GT(one.nElems, 20000);
    const elemKdTree serial = buildElemKdTree(one.elemCentreX, one.elemCentreY, one.nElems, 1);
    fixtureRandom rnd(21);
    std::vector<double> px, py;
    std::vector<int32_t> holder, nearest;  // by plain scans
    for (int k = 0; k < 4000; ++k) {
        px.push_back(5.0e5 + 8000 * rnd.next() + 7500);  // the mesh and a margin around it
        py.push_back(6.0e6 + 6500 * rnd.next() + 6000);
        holder.push_back(elemAtPointScan(one, px.back(), py.back()));
        nearest.push_back(nearestElemScan(one, px.back(), py.back()));
    }
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        const elemKdTree tree = buildElemKdTree(one.elemCentreX, one.elemCentreY, one.nElems, threads);
        ASSERT_EQ(tree.nodes.size(), serial.nodes.size());
        for (size_t k = 0; k < tree.nodes.size(); ++k) {
            const kdNode &a = tree.nodes[k], &b = serial.nodes[k];
            ASSERT_TRUE(a.begin == b.begin && a.end == b.end && a.upper == b.upper && a.split == b.split) << k;
        }
        for (size_t k = 0; k < tree.centres.size(); ++k) ASSERT_EQ(tree.centres[k].elem, serial.centres[k].elem);

        nxMesh m = one;  // a copy without indexes: they are built at this thread count
        m.caches.kdTree = {};
        m.caches.index = {};
        for (size_t k = 0; k < px.size(); ++k) {
            ASSERT_EQ(pointElemQuery(m, px[k], py[k], threads), holder[k]) << k;
            ASSERT_EQ(pointElemNearestQuery(m, px[k], py[k], 1, threads), nearest[k]) << k;
        }
    }
}

TEST(PointLocation, ARebuiltMeshAnswersForItsNewNodes) {
    // The caches describe the nodes they were built from: moving the nodes and
    // building again must not leave the old tree, grid, boundary or table in use.
    nxMesh m = squareGrid(3, 1);
    EXPECT_EQ(pointElemQuery(m, 0.5, 0.5), 0);
    EXPECT_EQ(pointElemNearestQuery(m, 0.5, 5.0, 1), 0);
    meshCircumference(m);
    meshBoundaryRings(m);
    m.faceGeometry();
    for (auto& x : m.nodeX) x += 100.0;
    m.buildMesh();
    EXPECT_FALSE(m.caches.kdTree);
    EXPECT_FALSE(m.caches.index);
    EXPECT_FALSE(m.caches.circumference.built());
    EXPECT_FALSE(m.caches.boundaryRings);
    EXPECT_FALSE(m.caches.elemCorners);
    EXPECT_FALSE(m.caches.faceGeometry);
    const std::vector<double>& walked = meshCircumference(m).x;
    EXPECT_EQ(walked.size(), 8u);
    EXPECT_GE(*std::min_element(walked.begin(), walked.end()), 100.0);  // the moved nodes
    EXPECT_EQ(pointElemQuery(m, 0.5, 0.5), -1);
    EXPECT_EQ(pointElemQuery(m, 100.5, 0.5), 0);
    EXPECT_EQ(pointElemNearestQuery(m, 102.5, 5.0, 1), 2);
}
