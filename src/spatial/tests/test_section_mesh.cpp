/*
 * Checks how a section, given as the element under each piece and the distance at which the piece
 * ends, becomes a 2D mesh of distance against height. The first three tests hand such pieces
 * straight to buildSectionMesh and compare nodes and cells one by one. The last two go through
 * sectionToLayeredMesh, which takes its pieces from a sectionCut, copies them to the caller's
 * arrays and fills a one-layer target. The expected numbers depend on the bottom layers that
 * buildLayers derives, so a change to the strip's depths changes them too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/mesh3d.h"
#include "spatial/section.h"
#include "spatial/section_mesh.h"
#include "spatial/tests/spatial_fixtures.h"
#include "support/kest_exception.h"

using namespace nexolt;
using namespace nexolt::fixtures;

namespace {

// Three layers of 1 m from the surface (interfaces at -3, -2, -1, 0) over a
// strip of four squares; the bed depths put the bottoms at layers 0, 1, 2, 0.
nxMesh3D layeredStrip() {
    nxMesh3D m3;
    m3.mesh = squareGrid(4, 1);
    m3.nLayers = 3;
    m3.dz = {1, 1, 1};
    m3.elemBathy = {2.5, 1.5, 0.5, 2.5};
    m3.buildLayers();
    return m3;
}

// Returns a placeholder when nothing is thrown, so a missing rejection shows up as a text
// mismatch. Exceptions of other types pass through and fail the test.
std::string messageOf(const auto& f) {
    try {
        f();
    } catch (const KestException& e) {
        return e.message;
    }
    return "<no exception>";
}

}  // namespace

TEST(SectionMesh, OnePieceOverTheFullStack) {
    const nxMesh3D src = layeredStrip();
    ASSERT_EQ(src.bottomLayer[0], 0);
    const int32_t elems[] = {0};
    const double dists[] = {0.8};
    const nxMesh m = buildSectionMesh(src, elems, dists, 1);
    EXPECT_EQ(m.nNodes, 8);
    EXPECT_EQ(m.nodeX, (std::vector<double>{0, 0, 0, 0, 0.8, 0.8, 0.8, 0.8}));
    EXPECT_EQ(m.nodeY, (std::vector<double>{-3, -2, -1, 0, -3, -2, -1, 0}));
    EXPECT_EQ(m.nElems, 3);
    // Nodes are numbered line by line, each from the bottom up, and a cell lists lower left, lower
    // right, upper right, upper left. With four nodes per line the lowest cell is 0, 4, 5, 1.
    EXPECT_EQ(m.elem2node, (std::vector<int32_t>{0, 4, 5, 1, 1, 5, 6, 2, 2, 6, 7, 3}));
    EXPECT_EQ(m.nodeCode, std::vector<int32_t>(8, 99));
}

TEST(SectionMesh, LinesStartAtTheLowerOfTheirNeighboursBottoms) {
    const nxMesh3D src = layeredStrip();
    const int32_t elems[] = {1, 2};  // bottom layers 1 and 2
    const double dists[] = {1.0, 2.0};
    const nxMesh m = buildSectionMesh(src, elems, dists, 2);
    // Lines 0 and 1 from interface 1, line 2 from interface 2.
    EXPECT_EQ(m.nodeX, (std::vector<double>{0, 0, 0, 1, 1, 1, 2, 2}));
    EXPECT_EQ(m.nodeY, (std::vector<double>{-2, -1, 0, -2, -1, 0, -1, 0}));
    EXPECT_EQ(m.elem2node, (std::vector<int32_t>{0, 3, 4, 1, 1, 4, 5, 2, 4, 6, 7, 5}));
}

TEST(SectionMesh, PiecesOutsideTheMeshAreColumnsWithoutLayers) {
    const nxMesh3D src = layeredStrip();
    const int32_t elems[] = {-1, 3, -1};
    const double dists[] = {0.5, 1.5, 2.0};
    const nxMesh m = buildSectionMesh(src, elems, dists, 3);
    // Lines 0 and 3 hold only the top node; lines 1 and 2 the full stack of element 3.
    EXPECT_EQ(m.nodeX, (std::vector<double>{0, 0.5, 0.5, 0.5, 0.5, 1.5, 1.5, 1.5, 1.5, 2.0}));
    EXPECT_EQ(m.nElems, 3);
    EXPECT_EQ(m.elem2node, (std::vector<int32_t>{1, 5, 6, 2, 2, 6, 7, 3, 3, 7, 8, 4}));
}

TEST(SectionMesh, LayeredResultAndRejections) {
    nxMesh3D src = layeredStrip();
    int32_t elems[4] = {-7, -7, -7, -7};
    double dists[4] = {-7, -7, -7, -7};
    nxMesh3D target;
    sectionCut cut;
    EXPECT_EQ(messageOf([&] { sectionToLayeredMesh(src, cut, 1, elems, dists, target); }),
              "ise2VMesh: this handle has no section; call sectionIntersecInit first.");
    cut = sectionPieces{{0, 1, 2}, {1.0, 2.0, 3.0}};
    EXPECT_EQ(messageOf([&] { sectionToLayeredMesh(src, cut, 0, elems, dists, target); }),
              "ise2VMesh: the number of section pieces must be at least 1, not 0.");
    EXPECT_EQ(messageOf([&] { sectionToLayeredMesh(src, cut, 4, elems, dists, target); }),
              "ise2VMesh: 4 section pieces requested, but the last section has 3.");
    // A rejected call must leave the caller's arrays as they were; -7 marks untouched entries.
    EXPECT_EQ(elems[0], -7);

    sectionToLayeredMesh(src, cut, 3, elems, dists, target);
    EXPECT_EQ(std::vector<int32_t>(elems, elems + 3), cut->elems);
    EXPECT_EQ(std::vector<double>(dists, dists + 3), cut->dists);
    EXPECT_EQ(elems[3], -7);
    EXPECT_EQ(target.nLayers, 1);
    EXPECT_EQ(target.dz, std::vector<double>{1.0});
    // Bottom layers 0, 1 and 2 of three leave 3, 2 and 1 cells in the pieces.
    EXPECT_EQ(target.mesh.nElems, 3 + 2 + 1);
    EXPECT_EQ(target.elemBathy, std::vector<double>(6, 1.0));
    EXPECT_TRUE(target.layersBuilt);
    EXPECT_EQ(target.mesh.xMin, 0.0);
    EXPECT_EQ(target.mesh.xMax, 3.0);

    src.layerType = 1;
    EXPECT_EQ(messageOf([&] { sectionToLayeredMesh(src, cut, 3, elems, dists, target); }),
              "ise2VMesh: Not implemented.");
}

TEST(SectionMesh, ZeroLengthPiecesOfASectionThroughNodesGetNoCells) {
    nxMesh3D src;
    src.mesh = squareGrid(3, 2);
    src.nLayers = 2;
    src.dz = {1, 1};
    src.elemBathy.assign(6, 2.0);
    src.buildLayers();
    // Starts on the interior node (1, 1) and runs through the node (2, 2)'s neighbourhood
    // diagonally: every crossing at a node yields pieces of zero length.
    const double xs[] = {1.0, 2.0};
    const double ys[] = {1.0, 2.0};
    sectionCut cut;
    const int32_t count = sectionIntersecInit(src.mesh, 2, xs, ys, cut);
    ASSERT_GE(count, 1);
    int32_t withLength = 0;
    for (int32_t i = 0; i < count; ++i) {
        const double start = i == 0 ? 0.0 : cut->dists[size_t(i - 1)];
        if (cut->elems[size_t(i)] >= 0 && cut->dists[size_t(i)] > start) ++withLength;
    }
    // Without a zero-length piece the cell count below would prove nothing about skipping them.
    ASSERT_LT(withLength, count) << "the section should contain zero-length pieces";
    std::vector<int32_t> elems(static_cast<size_t>(count));
    std::vector<double> dists(static_cast<size_t>(count));
    nxMesh3D target;
    sectionToLayeredMesh(src, cut, count, elems.data(), dists.data(), target);
    // The elements are 2 m deep and span both 1 m layers, hence two cells for each piece with a
    // length.
    EXPECT_EQ(target.mesh.nElems, 2 * withLength);
    EXPECT_TRUE(target.layersBuilt);
}
