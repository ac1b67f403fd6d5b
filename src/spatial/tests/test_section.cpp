#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mesh/mesh3d.h"
#include "spatial/section.h"
#include "spatial/tests/spatial_fixtures.h"
#include "support/kest_exception.h"

using namespace nexolt;
using namespace nexolt::fixtures;

TEST(SegmentIntersect, Outcomes) {
    struct probe {
        double x1, y1, x2, y2, x3, y3, x4, y4;
        int32_t result;
        double xi, yi;
    };
    const probe probes[] = {
        {0, 0, 2, 2, 0, 2, 2, 0, 0, 1, 1},         // crossing
        {0, 0, 1, 1, 3, 0, 2, 1, -1, 0, 0},        // the lines meet beyond both segments
        {0, 0, 1, 0, 0, 1, 1, 1, -2, 0, 0},        // parallel
        {0, 0, 2, 0, 1, 0, 3, 0, -2, 0, 0},        // collinear overlap counts as no crossing
        {0.5, -1, 0.5, 1, 0, 0, 1, 0, 0, 0.5, 0},  // vertical A: zero-width x range
        {0, 0, 1, 0, 1, -1, 1, 1, 0, 1, 0},        // touching at A's end
    };
    for (const probe& p : probes) {
        double xi = NAN, yi = NAN;
        EXPECT_EQ(segmentIntersect(p.x1, p.y1, p.x2, p.y2, p.x3, p.y3, p.x4, p.y4, xi, yi, 1e-10), p.result);
        if (p.result == 0) {
            EXPECT_DOUBLE_EQ(xi, p.xi);
            EXPECT_DOUBLE_EQ(yi, p.yi);
        }
    }
}

namespace {

void expectPieces(const sectionPieces& p, const std::vector<int32_t>& elems, const std::vector<double>& dists) {
    EXPECT_EQ(p.elems, elems);
    ASSERT_EQ(p.dists.size(), dists.size());
    for (size_t k = 0; k < dists.size(); ++k) EXPECT_DOUBLE_EQ(p.dists[k], dists[k]) << "piece " << k;
}

}  // namespace

TEST(Section, CasesOnAStripAndAGrid) {
    struct line {
        const char* what;
        std::vector<double> x, y;
        std::vector<int32_t> elems;
        std::vector<double> dists;
    };
    // Four unit squares in a row, elements 0..3 over x = 0..4.
    nxMesh strip = squareGrid(4, 1);
    const double l1 = std::hypot(0.2, 0.1), l2 = std::hypot(0.4, 0.1);
    const line cases[] = {
        {"inside one element", {0.2, 0.4, 0.8}, {0.5, 0.6, 0.5}, {0}, {l1 + l2}},
        {"across three inner faces", {0.5, 3.5}, {0.5, 0.5}, {0, 1, 2, 3}, {0.5, 1.5, 2.5, 3.0}},
        {"entering through a boundary face", {-1, 1.5}, {0.5, 0.5}, {-1, 0, 1}, {1.0, 2.0, 2.5}},
        {"starting in a boundary element and leaving", {3.5, 5}, {0.5, 0.5}, {3, -1}, {0.5, 1.5}},
        {"a vertex inside an element merges its pieces", {0.5, 1.5, 2.5}, {0.5, 0.5, 0.5}, {0, 1, 2}, {0.5, 1.5, 2.0}},
        {"wholly outside", {5, 6}, {5, 6}, {-1}, {std::sqrt(2.0)}},
        {"outside, then through",
         {-1, -0.5, 4.5},
         {2, 0.5, 0.5},
         {-1, 0, 1, 2, 3, -1},
         {std::hypot(0.5, 1.5) + 0.5, std::hypot(0.5, 1.5) + 1.5, std::hypot(0.5, 1.5) + 2.5,
          std::hypot(0.5, 1.5) + 3.5, std::hypot(0.5, 1.5) + 4.5, std::hypot(0.5, 1.5) + 5.0}},
    };
    for (const line& c : cases) {
        SCOPED_TRACE(c.what);
        expectPieces(sectionPolyline(strip, int32_t(c.x.size()), c.x.data(), c.y.data()), c.elems, c.dists);
    }

    // 2 x 2 squares: a vertical segment crosses the horizontal face y = 1.
    nxMesh grid = squareGrid(2, 2);
    const double vx[] = {0.5, 0.5}, vy[] = {0.5, 1.5};
    expectPieces(sectionPolyline(grid, 2, vx, vy), {0, 2}, {0.5, 1.0});

    // Two separate squares: out of the first, through the gap, into the second.
    nxMesh apart;
    setInputs(apart, {0, 1, 1, 0, 2, 3, 3, 2}, {0, 0, 1, 1, 0, 0, 1, 1}, std::vector<int32_t>(8, 99),
              {{0, 1, 2, 3}, {4, 5, 6, 7}});
    apart = built(std::move(apart));
    const double gx[] = {0.5, 2.5}, gy[] = {0.5, 0.5};
    expectPieces(sectionPolyline(apart, 2, gx, gy), {0, -1, 1}, {0.5, 1.5, 2.0});
}

TEST(Section, StoredByInitAndKeptWhenSegmentsDisagree) {
    const nxMesh m = squareGrid(4, 1);
    sectionCut cut;
    const double x[] = {0.5, 3.5}, y[] = {0.5, 0.5};
    EXPECT_EQ(sectionIntersecInit(m, 1, x, y, cut), 0);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->elems.empty());
    ASSERT_EQ(sectionIntersecInit(m, 2, x, y, cut), 4);
    EXPECT_EQ(cut->elems, (std::vector<int32_t>{0, 1, 2, 3}));

    // Two overlapping squares: the first segment steps into element 1, while the
    // containment search gives the shared vertex to element 0.
    nxMesh overlap;
    setInputs(overlap, {0, 1, 1, 0, 0.5, 1.5, 1.5, 0.5}, {0, 0, 1, 1, 0, 0, 1, 1}, std::vector<int32_t>(8, 99),
              {{0, 1, 2, 3}, {4, 5, 6, 7}});
    overlap.buildMesh();
    sectionCut kept;
    const double kx[] = {0.25, 0.3}, ky[] = {0.5, 0.5};
    ASSERT_EQ(sectionIntersecInit(overlap, 2, kx, ky, kept), 1);
    const double ox[] = {0.25, 0.75, 0.75}, oy[] = {0.5, 0.5, 0.9};
    try {
        sectionIntersecInit(overlap, 3, ox, oy, kept);
        FAIL() << "no exception";
    } catch (const KestException& e) {
        EXPECT_EQ(e.message, "line end elem != next line start elem in section. Not implemented.");
    }
    EXPECT_EQ(kept->elems, (std::vector<int32_t>{0}));
    EXPECT_DOUBLE_EQ(kept->dists.back(), 0.05);
}

TEST(Section, CrossingsAtOnePointAreLocatedNotStepped) {
    const nxMesh m = squareGrid(3, 2);
    sectionCut cut;
    // Diagonal from a node through element 0 to the next node, then on into element 4.
    const double dx[] = {0.0, 1.0}, dy[] = {0.0, 1.0};
    const int32_t n = sectionIntersecInit(m, 2, dx, dy, cut);
    for (int32_t k = 0; k < n; ++k) {
        const double from = k == 0 ? 0.0 : cut->dists[size_t(k - 1)];
        if (cut->dists[size_t(k)] > from) {
            EXPECT_EQ(cut->elems[size_t(k)], 0) << k;
        }
    }
    // A vertex on the outer boundary and one on an inner node no longer split the
    // section into disagreeing ends.
    const double bx[] = {0.5, 0.0, 0.5, 1.0, 1.5}, by[] = {0.5, 0.5, 0.9, 1.0, 1.5};
    const int32_t pieces = sectionIntersecInit(m, 5, bx, by, cut);
    std::vector<int32_t> withLength;
    for (int32_t k = 0; k < pieces; ++k) {
        const double from = k == 0 ? 0.0 : cut->dists[size_t(k - 1)];
        if (cut->dists[size_t(k)] > from) withLength.push_back(cut->elems[size_t(k)]);
    }
    EXPECT_EQ(withLength, (std::vector<int32_t>{0, 0, 4}));
}

// A square and a triangle that overlap along x = 1 from y = 0 to 1: the
// square's face (1,0)-(1,1) and the triangle's face (1,0)-(1,2) are different
// faces on one line, so a line across them crosses both at one point and no
// order between the crossings exists. Beyond one of them lies nothing, beyond
// the other the element the line enters; the answer may not depend on which
// face the search happened to meet last. The point itself, a piece of no
// length, is the triangle's (points on a shared edge go to the +x side).
TEST(Section, FacesOnOneLineCrossedAtOnePoint) {
    struct variant {
        bool triangleFirst;
        double x0, x1;
    };
    const variant variants[] = {{false, 1.25, 0.5}, {false, 0.5, 1.25},  {true, 1.25, 0.5},
                                {true, 0.5, 1.25},  {false, 1.25, 0.25}, {true, 0.25, 1.25}};
    for (double offset : {0.0, 5.0e5}) {
        for (const variant& v : variants) {
            const std::vector<int32_t> square = {0, 1, 2, 3}, triangle = {1, 5, 4};
            nxMesh m;
            setInputs(m, {0, 1, 1, 0, 1, 2}, {0, 0, 1, 1, 2, 1}, std::vector<int32_t>(6, 99),
                      v.triangleFirst ? std::vector<std::vector<int32_t>>{triangle, square}
                                      : std::vector<std::vector<int32_t>>{square, triangle});
            m = built(shifted(std::move(m), offset, 10 * offset));
            const int32_t inSquare = v.triangleFirst ? 1 : 0, inTriangle = 1 - inSquare;
            const int32_t first = v.x0 < 1 ? inSquare : inTriangle, second = v.x0 < 1 ? inTriangle : inSquare;
            const double y = 10 * offset + 0.5;
            for (faceSearch search : {faceSearch::indexed, faceSearch::everyFace}) {
                SCOPED_TRACE(testing::Message()
                             << "offset " << offset << ", triangle first " << v.triangleFirst << ", from " << v.x0
                             << ", indexed " << (search == faceSearch::indexed));
                const sectionPieces p = sectionSegment(m, offset + v.x0, y, offset + v.x1, y, search);
                const double atFaces = std::fabs(1 - v.x0);
                expectPieces(p, {first, inTriangle, second}, {atFaces, atFaces, std::fabs(v.x1 - v.x0)});
            }
        }
    }
}

TEST(Section, IndexedCutsEqualTheEveryFaceScan) {
    for (double offset : {0.0, 6.0e6}) {
        SCOPED_TRACE(offset);
        nxMesh m = built(shifted(generatedMesh(50, 40, 0.25, 9, true), offset, offset));
        fixtureRandom rnd(3);
        const auto node = [&](int32_t i, double& x, double& y) { x = m.nodeX[i], y = m.nodeY[i]; };
        for (int k = 0; k < 1500; ++k) {
            double x0, y0, x1, y1;
            switch (k % 5) {
                case 0:  // anywhere, often starting or ending outside
                    x0 = offset + 28 * rnd.next() + 25, y0 = offset + 23 * rnd.next() + 20;
                    x1 = offset + 28 * rnd.next() + 25, y1 = offset + 23 * rnd.next() + 20;
                    break;
                case 1:  // node to node: through nodes, along faces
                    node(int32_t((rnd.next() + 1) / 2 * m.nNodes), x0, y0);
                    node(int32_t((rnd.next() + 1) / 2 * m.nNodes), x1, y1);
                    break;
                case 2:  // vertical
                    x0 = x1 = offset + 25 * rnd.next() + 25;
                    y0 = offset + 22 * rnd.next() + 20, y1 = offset + 22 * rnd.next() + 20;
                    break;
                case 3:  // horizontal through a row of nodes on the boundary rows
                    y0 = y1 = offset + (k % 2 ? 0 : 40);
                    x0 = offset + 27 * rnd.next() + 25, x1 = offset + 27 * rnd.next() + 25;
                    break;
                default:  // short, inside one or two elements
                    x0 = offset + 25 * rnd.next() + 25, y0 = offset + 20 * rnd.next() + 20;
                    x1 = x0 + 0.3 * rnd.next(), y1 = y0 + 0.3 * rnd.next();
            }
            const sectionPieces fast = sectionSegment(m, x0, y0, x1, y1);
            const sectionPieces plain = sectionSegment(m, x0, y0, x1, y1, faceSearch::everyFace);
            ASSERT_EQ(fast.elems, plain.elems) << k;
            ASSERT_EQ(fast.dists, plain.dists) << k;
        }
    }
}

TEST(Section, LongPolylinesGiveTheSamePiecesAndErrorsOnAnyThreadCount) {
    nxMesh m = built(shifted(generatedMesh(50, 40, 0.25, 9, true), 6.0e6, 6.0e6));
    fixtureRandom rnd(8);
    std::vector<double> x, y;
    for (int k = 0; k < 600; ++k) {
        if (k % 3 == 0) {  // through nodes and along faces
            const auto i = int32_t((rnd.next() + 1) / 2 * m.nNodes);
            x.push_back(m.nodeX[i]), y.push_back(m.nodeY[i]);
        } else {  // anywhere, sometimes outside
            x.push_back(6.0e6 + 28 * rnd.next() + 25), y.push_back(6.0e6 + 23 * rnd.next() + 20);
        }
    }
    const auto n = static_cast<int32_t>(x.size());
    const sectionPieces plain = sectionPolyline(m, n, x.data(), y.data(), faceSearch::everyFace);
    for (int threads : {1, 2, 7}) {
        nxMesh fresh = m;  // indexes built at this thread count
        fresh.caches.index = {};
        const sectionPieces cut = sectionPolyline(fresh, n, x.data(), y.data(), faceSearch::indexed, threads);
        ASSERT_EQ(cut.elems, plain.elems) << threads;
        ASSERT_EQ(cut.dists, plain.dists) << threads;
    }

    // Overlapping squares: the segments disagree at the last vertex, after
    // hundreds of segments that agree; the cut fails as one after the other would.
    nxMesh overlap;
    setInputs(overlap, {0, 1, 1, 0, 0.5, 1.5, 1.5, 0.5}, {0, 0, 1, 1, 0, 0, 1, 1}, std::vector<int32_t>(8, 99),
              {{0, 1, 2, 3}, {4, 5, 6, 7}});
    overlap.buildMesh();
    sectionCut none;
    std::vector<double> ox, oy;
    for (int k = 0; k < 400; ++k) ox.push_back(k % 2 ? 0.2 : 0.3), oy.push_back(0.1 + 0.002 * k);
    ox.push_back(0.75), oy.push_back(0.5);
    ox.push_back(0.75), oy.push_back(0.9);
    for (int threads : {1, 4}) {
        try {
            sectionIntersecInit(overlap, int32_t(ox.size()), ox.data(), oy.data(), none, threads);
            FAIL() << "no exception on " << threads << " threads";
        } catch (const KestException& e) {
            EXPECT_EQ(e.message, "line end elem != next line start elem in section. Not implemented.");
        }
        EXPECT_FALSE(none);
    }
    ox.resize(400), oy.resize(400);
    EXPECT_EQ(sectionIntersecInit(overlap, 400, ox.data(), oy.data(), none, 4), 1);
}

TEST(Section, LonLatMeshAcross180DegreesInEitherConvention) {
    // Three 0.1 degree squares along the equator from 179.85 east: in the
    // 0..360 convention, and with 180 and more written as lon - 360.
    const auto mesh = [](bool wrapped) {
        std::vector<double> x, y;
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 4; ++i) {
                const double lon = 179.85 + 0.1 * i;
                x.push_back(wrapped && lon >= 180.0 ? lon - 360.0 : lon);
                y.push_back(0.1 * j);
            }
        nxMesh m;
        setInputs(m, x, y, std::vector<int32_t>(8, 99), {{0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}});
        m.projection = "LONLAT";
        return built(std::move(m));
    };
    for (bool wrapped : {false, true}) {
        nxMesh m = mesh(wrapped);
        for (double end : {180.2, -179.8}) {  // the polyline's end in either convention
            SCOPED_TRACE(testing::Message() << "wrapped " << wrapped << ", end " << end);
            const double x[] = {179.8, end}, y[] = {0.05, 0.05};
            for (faceSearch search : {faceSearch::indexed, faceSearch::everyFace}) {
                const sectionPieces p = sectionPolyline(m, 2, x, y, search);
                EXPECT_EQ(p.elems, (std::vector<int32_t>{-1, 0, 1, 2, -1}));
                ASSERT_EQ(p.dists.size(), 5u);
                for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(p.dists[k], 0.05 + 0.1 * double(k), 1e-9);
                EXPECT_NEAR(p.dists[4], 0.4, 1e-9);
            }
        }
    }
}
