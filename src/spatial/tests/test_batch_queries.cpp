// Batches of point queries in curve order over threads give what a plain loop gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "mesh/tests/mesh_fixtures.h"
#include "spatial/batch_queries.h"
#include "spatial/point_location.h"
#include "support/kest_exception.h"

using namespace nexolt;
using namespace nexolt::fixtures;

TEST(BatchQueries, OrderIsAPermutationWithNonFinitePointsLast) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Points 1 and 4 are non-finite; the other four span a box of 3 by 3 whose lower left corner
    // is point 2. The two bad points must fill the last places in input order, 1 before 4.
    std::vector<double> x = {5e5 + 3, nan, 5e5, 5e5 + 3, inf, 5e5 + 1}, y = {6e6, 6e6, 6e6, 6e6 + 3, 6e6, 6e6 + 1};
    const std::vector<int32_t> order = spaceFillingOrder(int32_t(x.size()), x.data(), y.data());
    // Sorting a copy and comparing it with 0 to 5 shows that no index is lost or repeated.
    std::vector<int32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int32_t> all(x.size());
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sorted, all);
    EXPECT_EQ(order.front(), 2);  // the corner nearest the box origin comes first
    EXPECT_EQ(order[4], 1);
    EXPECT_EQ(order[5], 4);
    // One point, or all points on one spot: the box has no extent.
    EXPECT_EQ(spaceFillingOrder(1, x.data(), y.data()), std::vector<int32_t>{0});
}

TEST(BatchQueries, ThreadsAndCurveOrderGiveThePlainLoopsAnswers) {
    nxMesh m = generatedMesh(120, 80, 0.25, 5, false);
    // The nodes are scaled before buildMesh, so that everything the build derives from them
    // matches the final coordinates.
    for (double& v : m.nodeX) v = 500000 + 25 * v;  // UTM-sized, as real meshes are
    for (double& v : m.nodeY) v = 6000000 + 25 * v;
    m.buildMesh();
    fixtureRandom rnd(11);
    const int32_t n = 60000;
    std::vector<double> x(n), y(n);
    for (int32_t k = 0; k < n; ++k) {
        x[k] = 500000 - 200 + 3400 * rnd.next();  // some outside the mesh
        y[k] = 6000000 - 200 + 2400 * rnd.next();
    }
    // Overwrites one point after the fill, so the batch also has to put the answer for a
    // non-finite point in its own slot.
    x[17] = std::numeric_limits<double>::quiet_NaN();
    std::vector<int32_t> plain(n), nearestPlain(n);
    for (int32_t k = 0; k < n; ++k) {
        plain[k] = pointElemQuery(m, x[k], y[k]);
        nearestPlain[k] = pointElemNearestQuery(m, x[k], y[k], 0);
    }
    // Guards the test itself: without many misses, the comparison would say little about points
    // outside the mesh.
    ASSERT_GT(std::count(plain.begin(), plain.end(), -1), 1000);
    for (int threads : {1, 3, 8}) {
        // -1 is a real answer, so the slots start at -7 to expose any that the batch leaves
        // unwritten.
        std::vector<int32_t> got(n, -7), nearest(n, -7);
        answerBatch(n, x.data(), y.data(), got.data(), threads,
                    [&](double px, double py) { return pointElemQuery(m, px, py); });
        answerBatch(n, x.data(), y.data(), nearest.data(), threads,
                    [&](double px, double py) { return pointElemNearestQuery(m, px, py, 0); });
        EXPECT_EQ(got, plain) << threads;
        EXPECT_EQ(nearest, nearestPlain) << threads;
    }
}

// Point 20000 throws "early" and points 40000 to 49999 all throw "late 4". Several threads may
// fail in the same run, yet the caller must get the earlier part's error, whichever thread happens
// to throw first.
TEST(BatchQueries, AFailingPointFailsTheBatchWithTheFirstPartsError) {
    const int32_t n = 50000;
    std::vector<double> x(n), y(n, 0.0);
    std::iota(x.begin(), x.end(), 0.0);
    std::vector<int32_t> out(n);
    try {
        answerBatch(n, x.data(), y.data(), out.data(), 4, [](double px, double) -> int32_t {
            if (px >= 40000) throw KestException("late " + std::to_string(int(px) / 10000));
            if (px == 20000) throw KestException("early");
            return 0;
        });
        // Reached only if the batch swallowed the exceptions, which would otherwise let the test
        // pass silently.
        ADD_FAILURE() << "no exception";
    } catch (const KestException& e) {
        EXPECT_EQ(e.message, "early");
    }
}
