#include <gtest/gtest.h>

#include <cmath>

#include "support/utm.h"

using namespace nexolt;

TEST(Utm, ZonesAndProjectedPoints) {
    struct point {
        double lon, lat;
        int32_t ownZone, zone;  // the point's zone, the zone projected into
        double easting, northing;
    };
    // Off-meridian points exercise every term of the series; on the central
    // meridian only the arc length remains.
    const point points[] = {
        {9, 56, 32, 32, 500000.0, 6206078.687952},
        {3, 0, -31, -31, 500000.0, 0.0},
        {-3, -10, -30, -30, 500000.0, 8894587.668344},
        {12.5, 55.7, 33, 32, 719925.357455, 6178242.252352},
        {-70.6, -33.4, -19, -19, 351205.077884, 6303224.285694},
    };
    for (const point& p : points) {
        SCOPED_TRACE(testing::Message() << p.lon << ", " << p.lat);
        EXPECT_EQ(lon2utmZone(p.lon, p.lat), p.ownZone);
        double e = 0, n = 0;
        lonLat2utm(p.lon, p.lat, p.zone, e, n);
        EXPECT_NEAR(e, p.easting, 1e-5);
        EXPECT_NEAR(n, p.northing, 1e-5);
    }
}

TEST(Utm, ZoneEdgesAndLongitudeWrap) {
    EXPECT_EQ(lon2utmZone(179, 10), 60);
    EXPECT_EQ(lon2utmZone(180, 10), 1);
    EXPECT_EQ(lon2utmZone(-180, 10), 1);
    EXPECT_EQ(lon2utmZone(6, 10), 32);  // a zone border belongs to the zone east of it
    EXPECT_EQ(lon2utmZone(5.999, -0.0), -31);
    EXPECT_EQ(lon2utmZone(std::nan(""), 10), 0);

    // 180 is projected as -180 (central meridian -177 in zone 1), 185 as -175.
    double e180 = 0, n180 = 0, eMinus = 0, nMinus = 0;
    lonLat2utm(180, 10, 1, e180, n180);
    lonLat2utm(-180, 10, 1, eMinus, nMinus);
    EXPECT_DOUBLE_EQ(e180, eMinus);
    EXPECT_DOUBLE_EQ(n180, nMinus);
    EXPECT_NEAR(e180, 171071.310087, 1e-5);
    lonLat2utm(185, 10, 1, e180, n180);
    lonLat2utm(-175, 10, 1, eMinus, nMinus);
    EXPECT_NEAR(e180, eMinus, 1e-6);
    EXPECT_NEAR(n180, nMinus, 1e-6);
}

TEST(Utm, FalseNorthingPerPointOrPerZone) {
    double e = 0, n = 0;
    // On its own each point decides: north of the equator no false northing,
    // even in a southern zone.
    lonLat2utm(3, 0.01, -31, e, n);
    EXPECT_NEAR(n, 1105.3, 0.5);
    lonLat2utm(3, -0.01, -31, e, n);
    EXPECT_NEAR(n, 10000000 - 1105.3, 0.5);
    // Within one zone of a mesh the zone's hemisphere decides for all points.
    lonLat2utmInZone(3, 0.01, -31, e, n);
    EXPECT_NEAR(n, 10000000 + 1105.3, 0.5);
    lonLat2utmInZone(3, -0.01, -31, e, n);
    EXPECT_NEAR(n, 10000000 - 1105.3, 0.5);
    lonLat2utmInZone(3, -0.01, 31, e, n);
    EXPECT_NEAR(n, -1105.3, 0.5);
    lonLat2utmInZone(3, 0, -31, e, n);
    EXPECT_DOUBLE_EQ(n, 10000000);
}

TEST(Utm, ZonesBesideTheSeamReachAcrossIt) {
    // Each point lies across 180 degrees from its zone's central meridian; its
    // mirror image lies as far from the meridian on the other side, so the
    // eastings are symmetric about 500000 and the northings equal.
    struct mirrored {
        double lon, mirrorLon;
        int32_t zone;
    };
    const mirrored cases[] = {
        {179.9, -173.9, 1},   // 3.1 degrees west of -177
        {-179.9, 173.9, 60},  // 3.1 degrees east of 177
        {180.1, 173.9, 60},   // the 0..360 convention
        {-183.5, 177.5, 60},  // below -180: the same place as 176.5
        {539.9, -173.9, 1},   // 539.9 is 179.9
    };
    for (const mirrored& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lon << " in zone " << c.zone);
        double e = 0, n = 0, me = 0, mn = 0;
        lonLat2utm(c.lon, 10, c.zone, e, n);
        lonLat2utm(c.mirrorLon, 10, c.zone, me, mn);
        EXPECT_NEAR(e + me, 1000000.0, 1e-6);
        EXPECT_NEAR(n, mn, 1e-6);
        EXPECT_GT(e, 0.0);  // never the far side of the globe
        EXPECT_LT(e, 1000000.0);
    }
}

TEST(Utm, MeshZoneIsTheSameInEitherLongitudeConvention) {
    struct meshCase {
        std::vector<double> lon;
        double lat;
        int32_t zone;
    };
    const meshCase cases[] = {
        {{179.7, 180.1}, 10, 60},                              // mean 179.9
        {{179.7, -179.9}, 10, 60}, {{-179.9, 179.7}, 10, 60},  // the first node east of the seam
        {{179.9, 180.3}, 10, 1},                               // mean 180.1
        {{179.9, -179.7}, 10, 1},  {{-179.7, 179.9}, -10, -1},
        {{8, 10}, 56, 32},         {{200, 202}, 10, 4},  // east of 180 in the 0..360 convention
        {{-160, -158}, 10, 4},     {{359, 1}, 10, 31},   // across Greenwich in the 0..360 convention
        {{-1, 1}, 10, 31},
    };
    for (const meshCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lon[0] << ", " << c.lon[1]);
        const std::vector<double> lat(c.lon.size(), c.lat);
        EXPECT_EQ(meshUtmZone(c.lon.data(), lat.data(), int32_t(c.lon.size())), c.zone);
    }
}
