/*
 * Checks the geometry that buildMesh derives from nodes and elements: areas, centres, Voronoi
 * points, face lengths and normals, link distances and node areas. Apart from the helper
 * functions, which are called directly, a test prepares a small or generated mesh, runs buildMesh
 * and compares the results with hand-worked values or with relations that must hold between them.
 * Inputs have to be in place before the build. On a mesh in degrees, lengths and areas are
 * expected in metres of one UTM zone, while positions stay in degrees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mesh/geometry.h"
#include "mesh/mesh.h"
#include "mesh/tests/mesh_fixtures.h"
#include "support/kest_exception.h"
#include "support/tests/kest_message.h"
#include "support/utm.h"

using namespace nexolt;
using doubles = std::vector<double>;

namespace {

nxMesh singleTriangle(double x1, double y1, double x2, double y2) {
    nxMesh m;
    fixtures::setInputs(m, {0, x1, x2}, {0, y1, y2}, {99, 99, 99}, {{0, 1, 2}});
    return m;
}

// Index of the face joining nodes a and b in either direction.
int32_t faceBetween(const nxMesh& m, int32_t a, int32_t b) {
    for (int32_t f = 0; f < m.nFaces; ++f)
        if ((m.face2node[2 * f] == a && m.face2node[2 * f + 1] == b) ||
            (m.face2node[2 * f] == b && m.face2node[2 * f + 1] == a))
            return f;
    return -1;
}

// The two-triangle square with its Voronoi points given on either side of the
// diagonal, the link between them turned `degrees` away from perpendicular.
nxMesh squareWithTurnedLink(double degrees) {
    // The diagonal runs from (0,1) to (1,0), so its perpendicular points at 45 degrees and the
    // turn is added to that. Zero degrees gives about (0.359, 0.359) and (0.641, 0.641), a link
    // 0.4 long through the middle of the diagonal.
    nxMesh m = fixtures::twoTriangleSquare();
    const double a = (45.0 + degrees) * M_PI / 180.0, r = 0.2;
    m.elemVoronoiX = {0.5 - r * std::cos(a), 0.5 + r * std::cos(a)};
    m.elemVoronoiY = {0.5 - r * std::sin(a), 0.5 + r * std::sin(a)};
    // Without the flag buildMesh would compute its own points for these right triangles, their
    // centres, and the turned link would be lost.
    m.hasVoronoiPoints = true;
    return m;
}

}  // namespace

TEST(Geometry, Helpers) {
    const double x[] = {0, 2, 2, 0}, y[] = {0, 0, 1, 1};
    const double rx[] = {0, 0, 2, 2}, ry[] = {0, 1, 1, 0};
    EXPECT_DOUBLE_EQ(polygonArea(x, y, 4), 2.0);
    EXPECT_DOUBLE_EQ(polygonArea(rx, ry, 4), 2.0);  // clockwise gives the same
    // The count limits the polygon to its leading points: (0,0), (2,0), (2,1) form a triangle of
    // area 1. A count of zero or below gives area 0.
    EXPECT_DOUBLE_EQ(polygonArea(x, y, 3), 1.0);
    EXPECT_EQ(polygonArea(x, y, 0), 0.0);
    EXPECT_EQ(polygonArea(x, y, -1), 0.0);

    // The angle lies between the directions of two segments, each given by two points. Opposite
    // directions give pi and not 0, so the order of the points within a pair matters.
    EXPECT_DOUBLE_EQ(segmentAngle({1, 0}, {0, 0}, {0, 1}, {0, 0}), M_PI / 2);
    EXPECT_DOUBLE_EQ(segmentAngle({1, 0}, {0, 0}, {-1, 0}, {0, 0}), M_PI);
    EXPECT_NEAR(segmentAngle({2, 2}, {1, 1}, {5, 0}, {3, 0}), M_PI / 4, 1e-15);

    // In a right triangle the circumcentre is the middle of the hypotenuse, here between (2,0) and
    // (0,4).
    const xyPoint c = circumcentre({0, 0}, {2, 0}, {0, 4});
    EXPECT_DOUBLE_EQ(c.x, 1.0);
    EXPECT_DOUBLE_EQ(c.y, 2.0);
    const xyPoint f = footPoint({3, 5}, {0, 1}, {4, 1});
    EXPECT_DOUBLE_EQ(f.x, 3.0);
    EXPECT_DOUBLE_EQ(f.y, 1.0);
    const xyPoint g = footPoint({0, 2}, {0, 0}, {2, 2});
    EXPECT_DOUBLE_EQ(g.x, 1.0);
    EXPECT_DOUBLE_EQ(g.y, 1.0);
}

TEST(Geometry, UnitSquareQuadrilateral) {
    nxMesh m = fixtures::unitSquareQuad();
    m.buildMesh();
    EXPECT_DOUBLE_EQ(m.totalArea, 1.0);
    EXPECT_DOUBLE_EQ(m.typicalLength, 1.0);
    EXPECT_DOUBLE_EQ(m.elemCentreX[0], 0.5);
    EXPECT_DOUBLE_EQ(m.areaCentreY, 0.5);
    EXPECT_EQ(m.elemVoronoiX, (doubles{0.5}));
    EXPECT_EQ(m.elemVoronoiY, (doubles{0.5}));
    EXPECT_EQ(m.orthogonality().elemOrthogonal[0], 0);
    EXPECT_TRUE(m.orthogonality().allOrthogonal);  // only triangles can fail the check
    EXPECT_EQ(m.nFaces, 4);
    EXPECT_EQ(m.nInnerFaces, 0);
    EXPECT_EQ(m.faceCode, (std::vector<int32_t>{99, 99, 99, 99}));
    // With no neighbour the link is taken as twice the distance from the Voronoi point to the
    // face: 0.5 on either side gives 1. faceSideDist holds two entries per face, elemFaceDist one
    // per element side.
    EXPECT_EQ(m.centreDistances().faceCentreDist, (doubles{1, 1, 1, 1}));
    EXPECT_EQ(m.centreDistances().faceSideDist, (doubles(8, 0.5)));
    EXPECT_EQ(m.centreDistances().elemFaceDist, (doubles(4, 0.5)));
    EXPECT_EQ(m.faceGeometry().faceLength, (doubles{1, 1, 1, 1}));
    EXPECT_EQ(m.nodeStars().nodeArea, (doubles{0, 0, 0, 0}));
    const int32_t bottom = faceBetween(m, 0, 1);
    ASSERT_GE(bottom, 0);
    // The normal points out of the element, downwards here, while faceCentreDy is expected as the
    // positive length 1, so the direction has to be taken from the normal.
    EXPECT_EQ(m.faceGeometry().faceNormalX[bottom], 0.0);
    EXPECT_EQ(m.faceGeometry().faceNormalY[bottom], -1.0);
    EXPECT_EQ(m.faceGeometry().faceDx[bottom], 1.0);  // closed faces keep the element's direction
    EXPECT_EQ(m.faceGeometry().faceMidX[bottom], 0.5);
    EXPECT_EQ(m.faceGeometry().faceMidY[bottom], 0.0);
    EXPECT_EQ(m.centreDistances().faceCentreDx[bottom], 0.0);
    EXPECT_EQ(m.centreDistances().faceCentreDy[bottom], 1.0);
    EXPECT_EQ(m.elemCorners().elemNodeX, (doubles{0, 1, 1, 0}));
    EXPECT_EQ(m.xMax, 1.0);
    EXPECT_EQ(m.meanY, 0.5);
}

TEST(Geometry, TriangleVoronoiPoints) {
    struct triangle {
        const char* name;
        double x1, y1, x2, y2;
        double vx, vy;
        bool orthogonal;
    };
    const double h = std::sqrt(3.0) / 2;
    // The circumcentre serves as Voronoi point in the acute triangles; a right or obtuse one gets
    // its centroid and counts as not orthogonal. The right triangle has its circumcentre (0.5,
    // 0.5) on the hypotenuse and gets (1/3, 1/3); the obtuse one has it outside, at (2, -1), and
    // gets (7/3, 1/3). The last one keeps (1, 5/12), which is 13/12 from all three corners; its
    // centroid would be at y = 0.5.
    const triangle cases[] = {
        {"right angle at a corner", 1, 0, 0, 1, 1.0 / 3, 1.0 / 3, false},
        {"obtuse", 4, 0, 3, 1, 7.0 / 3, 1.0 / 3, false},
        {"equilateral", 1, 0, 0.5, h, 0.5, h / 3, true},
        {"acute", 2, 0, 1, 1.5, 1.0, 5.0 / 12, true},
    };
    for (const triangle& c : cases) {
        SCOPED_TRACE(c.name);
        nxMesh m = singleTriangle(c.x1, c.y1, c.x2, c.y2);
        m.buildMesh();
        EXPECT_NEAR(m.elemVoronoiX[0], c.vx, 1e-12);
        EXPECT_NEAR(m.elemVoronoiY[0], c.vy, 1e-12);
        EXPECT_EQ(m.orthogonality().elemOrthogonal[0] != 0, c.orthogonal);
        EXPECT_EQ(m.orthogonality().allOrthogonal, c.orthogonal);
        EXPECT_TRUE(m.hasVoronoiPoints);
    }
}

TEST(Geometry, TwoTrianglesDistancesAndNormals) {
    nxMesh m = fixtures::twoTriangleSquare();
    m.buildMesh();
    // Both right triangles fall back to their centres.
    EXPECT_NEAR(m.elemVoronoiX[1], 2.0 / 3, 1e-15);
    // The centres are (1/3, 1/3) and (2/3, 2/3), so the link is about 0.471 long and the diagonal
    // halves it. The link is parallel to the face normal, hence a deviation of 0 although both
    // triangles have a right angle.
    const double d = std::sqrt(2.0) / 3;
    EXPECT_NEAR(m.centreDistances().faceCentreDist[0], d, 1e-15);
    EXPECT_NEAR((1.0 / m.centreDistances().faceCentreDist[0]), 1 / d, 1e-12);
    EXPECT_NEAR(m.centreDistances().faceSideDist[0], d / 2, 1e-15);
    EXPECT_NEAR(m.centreDistances().faceSideDist[1], d / 2, 1e-15);
    EXPECT_NEAR(m.centreDistances().faceCentreDx[0], 1.0 / 3, 1e-15);
    EXPECT_NEAR(m.orthogonality().faceAngleDeviation[0], 0.0, 1e-4);
    EXPECT_NEAR(m.faceGeometry().faceNormalX[0], std::sqrt(0.5), 1e-15);  // from element 0 towards 1
    EXPECT_NEAR(m.faceGeometry().faceNormalY[0], std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(m.faceGeometry().faceLength[0], std::sqrt(2.0), 1e-15);
    EXPECT_EQ(m.faceGeometry().faceDx[0], 1.0);  // face 0 runs from node 2 (0,1) to node 1 (1,0)
    EXPECT_EQ(m.faceGeometry().faceDy[0], -1.0);
    EXPECT_NEAR(m.centreDistances().elemFaceDist[0], d / 2, 1e-15);
    // Projected mesh: areas are the given shoelace areas, no separate UTM arrays.
    EXPECT_EQ(m.elemArea, (doubles{0.5, 0.5}));
    // Addresses are compared, since equal values would not show whether a second array was made.
    EXPECT_EQ(&m.projX(), &m.nodeX);
    EXPECT_EQ(&m.vorProjY(), &m.elemVoronoiY);
}

TEST(Geometry, GivenVoronoiPointsAndOrthogonalityTolerance) {
    // The limit is 5 degrees to either side; 4.9 and 5.1 bracket it, and the stored deviation
    // drops the sign. The one inner face belongs to both triangles, so a failing link clears both
    // element flags.
    for (double degrees : {0.0, 4.9, -4.9, 5.1, -5.1, 30.0}) {
        SCOPED_TRACE(degrees);
        nxMesh m = squareWithTurnedLink(degrees);
        m.buildMesh();
        EXPECT_NEAR(m.orthogonality().faceAngleDeviation[0], std::fabs(degrees), 1e-4);
        const bool orthogonal = std::fabs(degrees) <= 5;
        EXPECT_EQ(m.orthogonality().elemOrthogonal, (std::vector<uint8_t>(2, orthogonal ? 1 : 0)));
        EXPECT_EQ(m.orthogonality().allOrthogonal, orthogonal);
        EXPECT_NEAR(m.elemVoronoiX[0], 0.5 - 0.2 * std::cos((45.0 + degrees) * M_PI / 180.0), 1e-15);
    }
}

// A link of zero length has no direction and so gives no normal. The build has to throw for an
// inner and a boundary face alike, and isBuilt must stay false.
TEST(Geometry, VoronoiPointOnFaceFails) {
    const std::string expected = "Voronoi point on face." + errorSuffix();
    for (const char* projection : {"UTM32", "LONLAT"}) {
        SCOPED_TRACE(projection);
        // Both points at the centre of the square: zero link across the diagonal.
        nxMesh inner = fixtures::twoTriangleSquare();
        inner.projection = projection;
        inner.elemVoronoiX = {0.5, 0.5};
        inner.elemVoronoiY = {0.5, 0.5};
        inner.hasVoronoiPoints = true;
        // A point on the element's own boundary face.
        nxMesh boundary = fixtures::unitSquareQuad();
        boundary.projection = projection;
        // The point (0.5, 0) lies on the bottom side. In degrees that side is on the equator,
        // which UTM maps to a straight line, so the point is still on the face after projection.
        boundary.elemVoronoiX = {0.5};
        boundary.elemVoronoiY = {0.0};
        boundary.hasVoronoiPoints = true;
        for (nxMesh* m : {&inner, &boundary}) {
            try {
                m->buildMesh();
                ADD_FAILURE() << "no exception";
            } catch (const KestException& e) {
                EXPECT_EQ(e.message, expected);
            }
            EXPECT_FALSE(m->isBuilt);
        }
    }
}

TEST(Geometry, LonLatDetection) {
    struct projectionCase {
        const char* text;
        bool lonLat;
    };
    // Letter case and the position within the text do not matter, but the whole word has to be
    // there: LONLA is not enough. For UTM33 the expected zone is still 32, so the number in the
    // text does not set utmZone.
    for (const projectionCase& c : {projectionCase{"LonLat WGS84", true},
                                    {"wgs84 lonlat", true},
                                    {"LONLAT", true},
                                    {"UTM32", false},
                                    {"", false},
                                    {"LONLA", false},
                                    {"UTM33", false}}) {
        SCOPED_TRACE(c.text);
        nxMesh m = fixtures::twoTriangleSquare();
        // The square is moved to 9 degrees east, 56 north and shrunk to 0.01 degrees. (9 + 180) /
        // 6 = 31.5 puts it in the 32nd zone.
        for (double& x : m.nodeX) x = 9 + x * 0.01;
        for (double& y : m.nodeY) y = 56 + y * 0.01;
        m.projection = c.text;
        m.buildMesh();
        EXPECT_EQ(m.isLonLat, c.lonLat);
        EXPECT_EQ(m.utmZone, 32);
        EXPECT_EQ(&m.projX() == &m.nodeX, !c.lonLat);
        EXPECT_EQ(&m.vorProjX() == &m.elemVoronoiX, !c.lonLat);
    }
}

TEST(Geometry, LonLatMeshIsMeasuredInMetres) {
    // A 0.01 degree square with its mean at longitude 9, latitude 56 and a
    // fifth node at exactly that position.
    nxMesh m;
    fixtures::setInputs(m, {8.995, 9.005, 9.005, 8.995, 9}, {55.995, 55.995, 56.005, 56.005, 56}, {99, 99, 99, 99, 0},
                        {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}});
    m.projection = "LonLat";
    m.buildMesh();
    EXPECT_EQ(m.utmZone, 32);
    // Longitude 9 is the central meridian of zone 32, where UTM sets the easting to 500000 m.
    EXPECT_DOUBLE_EQ(m.projX()[4], 500000.0);
    EXPECT_NEAR(m.projY()[4], 6206078.69, 0.01);
    // About 623 m east-west by 1113 m north-south.
    EXPECT_NEAR(m.totalArea, 623.4 * 1112.9, 0.01 * 623.4 * 1112.9);
    // At latitude 56 the cosine, 0.559, reduces 1113 m to about 623 m. The limit of 50 m on faceDy
    // picks out the southern and northern sides; with no match eastWest stays 0 and the comparison
    // fails.
    double eastWest = 0;
    for (int32_t f = 0; f < m.nFaces; ++f)
        if (m.faceCode[f] == 99 && std::fabs(m.faceGeometry().faceDy[f]) < 50)
            eastWest = m.faceGeometry().faceLength[f];
    EXPECT_NEAR(eastWest, 623.4, 1.0);
    // The Voronoi points, the face midpoints and the centres stay in degrees.
    EXPECT_NEAR(m.elemVoronoiX[0], 9.0, 0.01);
    EXPECT_NEAR(m.faceGeometry().faceMidY[0], 56.0, 0.01);
    double e = 0, n = 0;
    // The projected Voronoi point must equal a direct conversion in the mesh's own zone, so that
    // it can be combined with the projected nodes.
    lonLat2utm(m.elemVoronoiX[2], m.elemVoronoiY[2], 32, e, n);
    EXPECT_DOUBLE_EQ(m.vorProjX()[2], e);
    EXPECT_DOUBLE_EQ(m.vorProjY()[2], n);
    EXPECT_GT(m.nodeStars().nodeArea[4], 0);
    EXPECT_LT(m.nodeStars().nodeArea[4], m.totalArea);
    EXPECT_NEAR(m.centreDistances().faceCentreDist[0],
                m.centreDistances().faceSideDist[0] + m.centreDistances().faceSideDist[1], 1e-9);
    EXPECT_GT(m.centreDistances().faceCentreDist[0], 100);

    // The copy is moved 12 degrees west and mirrored at the equator. Its mean longitude -3 is
    // again a central meridian: (-3 + 180) / 6 = 29.5 gives zone 30, negative for the south. By
    // symmetry the area must not change, though mirroring reverses the order of the corners.
    nxMesh south = m;
    for (double& x : south.nodeX) x -= 12;
    for (double& y : south.nodeY) y = -y;
    south.nodeCode = {99, 99, 99, 99, 0};
    // The first build left the flag set. If it stayed so, the northern points would be taken as
    // given for the southern mesh.
    south.hasVoronoiPoints = false;
    south.buildMesh();
    EXPECT_EQ(south.utmZone, -30);
    EXPECT_NEAR(south.totalArea, m.totalArea, 1e-6 * m.totalArea);
}

TEST(Geometry, LonLatMeshAcrossTheEquator) {
    // Straddling the equator (mean latitude 0, a southern zone); the mesh and
    // its faces must not tear apart at 10 000 000 m.
    nxMesh m;
    fixtures::setInputs(m, {2.99, 3.01, 3.01, 2.99}, {-0.01, -0.01, 0.01, 0.01}, {99, 99, 99, 99}, {{0, 1, 2, 3}});
    m.projection = "LONLAT";
    m.buildMesh();
    EXPECT_EQ(m.utmZone, -31);
    // A southern zone adds 10 000 000 m to the northing. A node 0.01 degrees off the equator is
    // about 1106 m from it, so the limit of 1200 m holds if all four share that offset.
    for (double y : m.projY()) EXPECT_NEAR(y, 10000000, 1200);
    EXPECT_NEAR(m.totalArea, 2226.0 * 2210.6, 0.01 * 2226.0 * 2210.6);
    for (int32_t f = 0; f < m.nFaces; ++f) {
        EXPECT_GT(m.faceGeometry().faceLength[f], 2000);
        EXPECT_LT(m.faceGeometry().faceLength[f], 2300);
        EXPECT_NEAR(m.centreDistances().faceCentreDist[f], 2 * m.centreDistances().faceSideDist[2 * f], 1e-9);
        EXPECT_LT(m.centreDistances().faceCentreDist[f], 2300);
    }
    // The faces crossing the equator, midpoint latitude 0: their own zone is
    // southern as well, and the normal stays horizontal.
    const int32_t east = faceBetween(m, 1, 2);
    // The mesh is centred on 3 degrees east, the central meridian of zone 31, where grid north and
    // true north agree. The east side therefore stands upright and its outward normal is (1, 0).
    EXPECT_NEAR(m.faceGeometry().faceNormalX[east], 1.0, 1e-6);
}

TEST(Geometry, NodeAreasOfARegularGrid) {
    // A 3 x 3 grid of unit quadrilaterals: each interior node's dual cell is the
    // unit square through the four surrounding centres.
    nxMesh m;
    doubles x, y;
    std::vector<int32_t> codes;
    std::vector<std::vector<int32_t>> elems;
    // Nodes are numbered row by row, node j * 4 + i at (i, j). The rim gets code 99, which leaves
    // 5, 6, 9 and 10 as interior nodes.
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            x.push_back(i);
            y.push_back(j);
            codes.push_back(i == 0 || j == 0 || i == 3 || j == 3 ? 99 : 0);
        }
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) elems.push_back({j * 4 + i, j * 4 + i + 1, j * 4 + i + 5, j * 4 + i + 4});
    fixtures::setInputs(m, x, y, codes, elems);
    m.buildMesh();
    for (int32_t i = 0; i < m.nNodes; ++i)
        EXPECT_DOUBLE_EQ(m.nodeStars().nodeArea[i], codes[i] == 0 ? 1.0 : 0.0) << "node " << i;
}

TEST(Geometry, GeneratedMeshProperties) {
    const int nx = 50, ny = 40;
    nxMesh m = fixtures::generatedMesh(nx, ny, 0.25, 5, true);
    m.buildMesh();
    EXPECT_NEAR(m.totalArea, nx * ny, 1e-9);
    EXPECT_NEAR(m.typicalLength, std::sqrt(double(nx * ny) / m.nElems), 1e-12);
    // boundaryShare adds up boundary face length times distance to the adjacent Voronoi point, an
    // estimate of the strip left out. Doubling it gives slack for corners and uneven elements, so
    // the lower limit is a rough one.
    double nodeAreaSum = 0, boundaryShare = 0;
    for (int32_t i = 0; i < m.nNodes; ++i) nodeAreaSum += m.nodeStars().nodeArea[i];
    // Interior dual cells cover the mesh except a strip along the boundary.
    for (int32_t f = m.nInnerFaces; f < m.nFaces; ++f)
        boundaryShare += m.faceGeometry().faceLength[f] * m.centreDistances().faceSideDist[2 * f];
    EXPECT_LT(nodeAreaSum, m.totalArea);
    EXPECT_GT(nodeAreaSum, m.totalArea - 2 * boundaryShare);
    // ASSERT ends the test at the first bad face, where EXPECT could repeat the same failure for
    // thousands.
    for (int32_t f = 0; f < m.nFaces; ++f) {
        const int32_t e0 = m.face2elem[2 * f];
        ASSERT_NEAR(std::hypot(m.faceGeometry().faceNormalX[f], m.faceGeometry().faceNormalY[f]), 1.0, 1e-12);
        ASSERT_NEAR(m.centreDistances().faceSideDist[2 * f] + m.centreDistances().faceSideDist[2 * f + 1],
                    m.centreDistances().faceCentreDist[f], 1e-12);
        ASSERT_NEAR(m.centreDistances().faceCentreDist[f] * (1.0 / m.centreDistances().faceCentreDist[f]), 1.0, 1e-12);
        if (f < m.nInnerFaces) {
            // The normal points from the first element's Voronoi point to the second's.
            const int32_t e1 = m.face2elem[2 * f + 1];
            // The normal of an inner face is the unit vector along the link, so multiplying it by
            // the link length must give back this vector, even where the link is not quite
            // perpendicular to the face.
            const double dx = m.elemVoronoiX[e1] - m.elemVoronoiX[e0], dy = m.elemVoronoiY[e1] - m.elemVoronoiY[e0];
            ASSERT_NEAR(m.faceGeometry().faceNormalX[f] * m.centreDistances().faceCentreDist[f], dx, 1e-12);
            ASSERT_NEAR(m.faceGeometry().faceNormalY[f] * m.centreDistances().faceCentreDist[f], dy, 1e-12);
        } else {
            // Outwards, across the face from the element's centre.
            const double ox = m.faceGeometry().faceMidX[f] - m.elemCentreX[e0],
                         oy = m.faceGeometry().faceMidY[f] - m.elemCentreY[e0];
            ASSERT_GT(m.faceGeometry().faceNormalX[f] * ox + m.faceGeometry().faceNormalY[f] * oy, 0);
            ASSERT_GT(m.centreDistances().faceSideDist[2 * f], 0);
        }
    }
    // Each side's distance: the first element's is its distance to the face
    // line, the second element's the rest of the link.
    for (int32_t e = 0; e < m.nElems; ++e) {
        const int32_t off = m.elemNodeOffset[e];
        for (int32_t k = 0; k < m.elemNodeCount[e]; ++k) {
            const int32_t f = m.elem2face[off + k];
            const int32_t a = m.face2node[2 * f], b = m.face2node[2 * f + 1];
            const double fx = m.nodeX[b] - m.nodeX[a], fy = m.nodeY[b] - m.nodeY[a];
            // The cross product of the face vector and the vector from node a to the Voronoi
            // point, divided by the face length. In the two-triangle square these are (1, -1) and
            // (1/3, -2/3): |-1/3 + 2/3| / sqrt(2) = 0.236, half the link.
            const double dist =
                std::fabs((m.elemVoronoiX[e] - m.nodeX[a]) * fy - (m.elemVoronoiY[e] - m.nodeY[a]) * fx) /
                std::hypot(fx, fy);
            // The second element gets what remains of the link, so that both parts add up to
            // faceCentreDist. Its own perpendicular distance can differ from that when the link is
            // oblique.
            if (m.face2elem[2 * f] == e) {
                ASSERT_NEAR(m.centreDistances().elemFaceDist[off + k], dist, 1e-9) << "element " << e;
            } else {
                ASSERT_NEAR(m.centreDistances().elemFaceDist[off + k],
                            m.centreDistances().faceCentreDist[f] - m.centreDistances().faceSideDist[2 * f], 1e-12);
            }
        }
    }
}

TEST(Geometry, CoincidentNodesDoNotCrash) {
    nxMesh m = fixtures::twoTriangleSquare();
    m.nodeX[3] = 1;
    m.nodeY[3] = 0;  // node 3 on node 1: element 1 collapses to a line, and is named
    using nexolt::testutil::messageOf;
    EXPECT_EQ(messageOf([&] { m.buildMesh(); }), "buildMesh: element 1 (nodes 1, 3, 2) has zero area.");
    nxMesh all = fixtures::unitSquareQuad();
    all.nodeX = {0, 0, 0, 0};
    all.nodeY = {0, 0, 0, 0};
    EXPECT_EQ(messageOf([&] { all.buildMesh(); }), "buildMesh: element 0 (nodes 0, 1, 2, 3) has zero area.");
    nxMesh notANumber = fixtures::generatedMesh(4, 3, 0.2, 1, true);
    notANumber.nodeX[7] = std::nan("");
    // A repeated node gives a face from a node to itself; a face of three elements.
    nxMesh repeated;
    // Element 0 lists node 1 twice, and nodes 1 and 2 are neighbours in all three elements, one
    // more than face2elem has places for.
    fixtures::setInputs(repeated, {0, 1, 0, 1, 2}, {0, 0, 1, 1, 0.5}, {99, 99, 99, 99, 99},
                        {{0, 1, 1, 2}, {1, 3, 2}, {2, 1, 4}});
    // The outcome is left open for these two: the build may finish or throw a KestException about
    // a Voronoi point, but another message or exception type fails the test.
    for (nxMesh* m : {&notANumber, &repeated}) {
        try {
            m->buildMesh();
        } catch (const KestException& e) {
            EXPECT_NE(e.message.find("Voronoi point on face."), std::string::npos);
        }
    }
}

namespace {

// A 4 x 3 grid of 0.1 degree cells (quadrilaterals and triangle pairs) from
// longitude lon0 at latitude 40; longitudes of 180 and more are written as
// lon - 360 when `wrapped` (the -180..180 convention).
nxMesh lonLatGrid(double lon0, bool wrapped) {
    nxMesh m = fixtures::generatedMesh(4, 3, 0.2, 3, false);
    // Scaling comes before wrapping, because the limit of 180 applies to the final longitude. With
    // lon0 = 179.9, x = 2 gives 180.1 and is written as -179.9.
    for (double& x : m.nodeX) {
        x = lon0 + 0.1 * x;
        if (wrapped && x >= 180.0) x -= 360.0;
    }
    for (double& y : m.nodeY) y = 40 + 0.1 * y;
    m.projection = "LONLAT";
    m.buildMesh();
    return m;
}

}  // namespace

TEST(Geometry, LonLatMeshAcross180DegreesMeasuresAsAtGreenwich) {
    // The grid across the seam lies 3.1 to 2.7 degrees west of zone 1's
    // central meridian, exactly as the same grid from -0.1 lies west of zone
    // 31's: every metric quantity must agree, in either longitude convention.
    const nxMesh greenwich = lonLatGrid(-0.1, false);
    // If the reference lay in another zone, the distances to the central meridian would not match
    // and the comparisons below would mean nothing.
    ASSERT_EQ(greenwich.utmZone, 31);
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "-180..180" : "0..360");
        const nxMesh m = lonLatGrid(179.9, wrapped);
        EXPECT_EQ(m.utmZone, 1);
        // The tolerance is absolute near 0 and relative for large values: at 1e-9 a northing of
        // about 4.4 million m may differ by about 4 mm. A size mismatch leaves the lambda before
        // an index runs past the end, but the test goes on.
        const auto same = [](const doubles& a, const doubles& b, double tolerance, const char* what) {
            ASSERT_EQ(a.size(), b.size()) << what;
            for (size_t k = 0; k < a.size(); ++k)
                EXPECT_NEAR(a[k], b[k], tolerance * (1 + std::fabs(b[k]))) << what << " " << k;
        };
        same(m.elemArea, greenwich.elemArea, 1e-7, "elemArea");
        same(m.faceGeometry().faceLength, greenwich.faceGeometry().faceLength, 1e-7, "faceLength");
        same(m.centreDistances().faceCentreDist, greenwich.centreDistances().faceCentreDist, 1e-7, "faceCentreDist");
        same(m.faceGeometry().faceNormalX, greenwich.faceGeometry().faceNormalX, 1e-7, "faceNormalX");
        same(m.orthogonality().faceAngleDeviation, greenwich.orthogonality().faceAngleDeviation, 1e-6,
             "faceAngleDeviation");
        same(m.nodeStars().nodeArea, greenwich.nodeStars().nodeArea, 1e-7, "nodeArea");
        same(m.projY(), greenwich.projY(), 1e-9, "nodeYUtm");
        EXPECT_EQ(m.orthogonality().elemOrthogonal, greenwich.orthogonality().elemOrthogonal);
        // Positions in degrees stay in the mesh's own convention (from its
        // smallest longitude on), 180 degrees from Greenwich's.
        const auto shiftedBy180 = [&](const doubles& a, const doubles& b, const char* what) {
            ASSERT_EQ(a.size(), b.size()) << what;
            for (size_t k = 0; k < a.size(); ++k) {
                EXPECT_GE(a[k], m.xMin) << what << " " << k;
                EXPECT_LT(a[k], m.xMin + 360.0) << what << " " << k;
                // remainder folds whole turns away: -179.9 - 0.1 - 180 = -360 and 180.1 - 0.1 -
                // 180 = 0 both give 0, so one check serves both conventions.
                EXPECT_NEAR(std::remainder(a[k] - b[k] - 180.0, 360.0), 0.0, 1e-9) << what << " " << k;
            }
        };
        shiftedBy180(m.elemCentreX, greenwich.elemCentreX, "elemCentreX");
        shiftedBy180(m.elemVoronoiX, greenwich.elemVoronoiX, "elemVoronoiX");
        shiftedBy180(m.faceGeometry().faceMidX, greenwich.faceGeometry().faceMidX, "faceMidX");
    }
}
