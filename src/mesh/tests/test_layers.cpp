/*
 * Checks how buildLayers cuts a stack of horizontal layers at the bed of the mesh elements and
 * numbers the resulting cells, face columns and node layers. A helper builds the plane mesh first
 * and fills in the stack and the bathymetry; a test may still change these inputs, then calls
 * buildLayers and reads the tables. Layers and the cells of a column are counted from the bottom
 * up, while depths are positive downwards. Accessor values are gathered into vectors so that whole
 * columns can be compared at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mesh/mesh3d.h"
#include "mesh/tests/mesh_fixtures.h"
#include "support/kest_exception.h"
#include "support/tests/kest_message.h"

using namespace nexolt;

namespace {

// The stack used throughout: three layers of 1, 2 and 3 m from the bottom up,
// top at 0, so the upper interfaces lie at 5, 3 and 0 and the bed of the stack at 6.
const std::vector<double> stack123 = {1, 2, 3};

// buildLayers is left to the caller, so that enol, layerType or a spoiled input can be set in
// between. The plane mesh has to be built by then, because the columns follow its elements and
// faces.
nxMesh3D layered(nxMesh m, std::vector<double> bathy, std::vector<double> dz = stack123, double topDepth = 0) {
    nxMesh3D m3;
    m3.mesh = std::move(m);
    m3.mesh.buildMesh();
    // The size must be read before the next line moves dz away.
    m3.nLayers = static_cast<int32_t>(dz.size());
    m3.dz = std::move(dz);
    m3.topDepth = topDepth;
    m3.elemBathy = std::move(bathy);
    return m3;
}

// 2 x 1 rectangle as one quadrilateral: area 2, all faces closed.
nxMesh rectangle() {
    nxMesh m;
    fixtures::setInputs(m, {0, 2, 2, 0}, {0, 0, 1, 1}, {99, 99, 99, 99}, {{0, 1, 2, 3}});
    return m;
}

// Two triangles sharing face (1, 2); with `open`, nodes 1 and 3 carry code 5
// so that face (1, 3) of element 1 is an open boundary.
nxMesh twoTriangles(bool open) {
    nxMesh m = fixtures::twoTriangleSquare();
    // Nodes 1 and 3 both carry 5, so the face between them is open. Faces (0, 1) and (2, 3) also
    // touch a node with code 99 and stay closed, which leaves one open face.
    if (open) m.nodeCode = {99, 5, 99, 5};
    return m;
}

// T cannot be deduced from the accessor and defaults to double, so the integer caller names it. A
// count of zero gives an empty vector without calling the accessor.
template <class T = double, class At>
std::vector<T> valuesOf(int32_t n, At at) {
    std::vector<T> v;
    for (int32_t k = 0; k < n; ++k) v.push_back(at(k));
    return v;
}

// A column's entries bottom up, as the accessors give them; centre distances
// have one entry fewer than the column, or one for a single cell.
std::vector<double> elemHeights(const nxMesh3D& m3, size_t e) {
    return valuesOf(m3.elemCellCount(e), [&](int32_t k) { return m3.elemLayerHeight(e, k); });
}
// Three cells have two distances between centres. A single cell has none, but its one entry holds
// half the cell height, so at least one value is read.
std::vector<double> elemCentreDists(const nxMesh3D& m3, size_t e) {
    return valuesOf(std::max(1, m3.elemCellCount(e) - 1), [&](int32_t k) { return m3.elemLayerCentreDist(e, k); });
}
std::vector<double> faceHeights(const nxMesh3D& m3, size_t i) {
    return valuesOf(m3.faceLayerCount(i), [&](int32_t k) { return m3.faceLayerHeight(i, k); });
}
std::vector<double> faceCentreDists(const nxMesh3D& m3, size_t i) {
    return valuesOf(std::max(1, m3.faceLayerCount(i) - 1), [&](int32_t k) { return m3.faceLayerCentreDist(i, k); });
}
std::vector<double> cellCentres(const nxMesh3D& m3, size_t e) {
    return valuesOf(m3.elemCellCount(e), [&](int32_t k) { return m3.cellCentreDepth(e, k); });
}
// Volumes of all element cells in cell order.
std::vector<double> cellVolumes(const nxMesh3D& m3) {
    std::vector<double> v;
    // Ghost columns come after those of the elements and are left out by the limit nElems.
    for (size_t e = 0; e < size_t(m3.mesh.nElems); ++e)
        for (int32_t k = 0; k < m3.elemCellCount(e); ++k) v.push_back(m3.cellVolume(e, k));
    return v;
}
std::vector<int32_t> sideBottoms(const nxMesh3D& m3, size_t e) {
    // Closed faces have no face column, so the sides counted here are the inner and the open ones.
    const int32_t sides = m3.mesh.elemNInnerFaces[e] + m3.mesh.elemNOpenFaces[e];
    return valuesOf<int32_t>(sides, [&](int32_t k) { return m3.elemFaceBottomLayer(e, k); });
}
std::vector<int32_t> bottomOffsets(const nxMesh3D& m3) {
    std::vector<int32_t> v;
    for (size_t i = 0; i < size_t(m3.nFaceColumns); ++i)
        v.insert(v.end(), {m3.faceBottomOffset(i, 0), m3.faceBottomOffset(i, 1)});
    return v;
}

// ASSERT_EQ needs a function returning void. A size mismatch leaves before an index runs past the
// shorter vector, and the calling test continues.
void expectNear(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << what << " [" << i << "]";
}

using nexolt::testutil::messageOf;

}  // namespace

TEST(BuildLayers, SingleColumnsOfTheWorkedStack) {
    struct Case {
        double bathy;
        int32_t bottom;
        double bathyAfter;
        std::vector<double> heights, centreDist, cellCentres;
    };
    // Bed 4 lies in layer 1, between 5 and 3: its cell is 4 - 3 = 1 m high, and the centres at 3.5
    // and 1.5 are 2 m apart. Bed 3.1 would leave 0.1 m, less than a tenth of that layer's 2 m, so
    // it moves to 3 + 0.2. Bed -1 gets a tenth of the top layer, 0.3 m. Bed 7 stretches the lowest
    // cell to 7 - 5 = 2 m although its layer is 1 m thick.
    const Case cases[] = {
        {4, 1, 4, {1, 3}, {2}, {3.5, 1.5}},
        {3.1, 1, 3.2, {0.2, 3}, {1.6}, {3.1, 1.5}},   // too thin: the bed is deepened
        {7, 0, 7, {2, 2, 3}, {2, 2.5}, {6, 4, 1.5}},  // below the stack: the bottom cell reaches the bed
        {-1, 2, 0.3, {0.3}, {0.15}, {0.15}},          // dry land: one deepened cell
        {3, 2, 3, {3}, {1.5}, {1.5}},                 // on an interface: the layer below is not used
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("bathymetry " + std::to_string(c.bathy));
        nxMesh3D m3 = layered(rectangle(), {c.bathy});
        ASSERT_EQ(m3.buildLayers(), 0);
        EXPECT_TRUE(m3.layersBuilt);
        expectNear(m3.layerCentreDepth, {5.5, 4, 1.5}, "layerCentreDepth");
        const int32_t cells = 3 - c.bottom;
        EXPECT_EQ(m3.bottomLayer, std::vector<int32_t>{c.bottom});
        EXPECT_EQ(m3.topLayer, std::vector<int32_t>{2});
        EXPECT_EQ(m3.enol, std::vector<int32_t>{cells});
        EXPECT_NEAR(m3.elemBathy[0], c.bathyAfter, 1e-12);
        expectNear(elemHeights(m3, 0), c.heights, "elemLayerHeight");
        expectNear(elemCentreDists(m3, 0), c.centreDist, "elemLayerCentreDist");
        expectNear(cellCentres(m3, 0), c.cellCentres, "cellCentreDepth");
        std::vector<double> volumes;
        for (double h : c.heights) volumes.push_back(2 * h);
        expectNear(cellVolumes(m3), volumes, "cellVolume");
        EXPECT_EQ(m3.nCells, cells);
        EXPECT_EQ(m3.firstCell, std::vector<int32_t>{0});
        EXPECT_EQ(m3.lastCell, std::vector<int32_t>{cells - 1});
        std::vector<int32_t> layers;
        for (int32_t k = c.bottom; k < 3; ++k) layers.push_back(k);
        EXPECT_EQ(m3.cells().cell2layer, layers);
        EXPECT_EQ(m3.cells().cell2elem, std::vector<int32_t>(size_t(cells), 0));
        // cell2top holds a cell number and not a layer: cells count upwards from 0, so the top
        // cell of this column is cells - 1.
        EXPECT_EQ(m3.cells().cell2top, std::vector<int32_t>(size_t(cells), cells - 1));
        // Only closed faces: no face columns; only boundary nodes.
        EXPECT_EQ(m3.nFaceColumns, 0);
        EXPECT_EQ(m3.nFaces3D, 0);
        EXPECT_EQ(m3.nodeLayers().total, 0);
        // The pair -1 and -2 makes top - bottom + 1 equal zero, so a boundary node has an empty
        // range of layers.
        EXPECT_EQ(m3.nodeLayers().bottom, std::vector<int32_t>(4, -1));
        EXPECT_EQ(m3.nodeLayers().top, std::vector<int32_t>(4, -2));
    }
}

TEST(BuildLayers, NeighbourColumnsAndTheirFaceColumn) {
    struct Case {
        double bathy0, bathy1;
        int32_t faceBottom, offset0, offset1;
        std::vector<double> faceHeights, faceCentreDist;
    };
    // A face column covers the layers in which both neighbours have cells, so it starts at the
    // higher bottom layer; an offset is that layer minus the element's own bottom. Beds 4.5 and
    // 5.5 have bottoms 1 and 0, hence offsets 0 and 1, and the lowest face takes element 0's 4.5 -
    // 3 = 1.5 m, not the neighbour's full 2 m. With equal bottoms the shorter cell counts: beds 4
    // and 4.5 give 1 m.
    const Case cases[] = {
        {4, 7, 1, 0, 1, {1, 3}, {2}},  // bottom layers 1 and 0: element 0's bottom cell
        {7, 4, 1, 1, 0, {1, 3}, {2}},
        {4, 4.5, 1, 0, 0, {1, 3}, {2}},  // equal bottoms: the smaller bottom cell
        {4.5, 4, 1, 0, 0, {1, 3}, {2}},
        {4.5, 5.5, 1, 0, 1, {1.5, 3}, {2.25}},  // the higher bottom decides even when its cell is taller
        {-1, 7, 2, 0, 2, {0.3}, {0.15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("bathymetry " + std::to_string(c.bathy0) + ", " + std::to_string(c.bathy1));
        nxMesh3D m3 = layered(twoTriangles(false), {c.bathy0, c.bathy1});
        m3.buildLayers();
        ASSERT_EQ(m3.nFaceColumns, 1);
        EXPECT_EQ(m3.faceBottomLayer, std::vector<int32_t>{c.faceBottom});
        EXPECT_EQ(m3.faceTopLayer, std::vector<int32_t>{2});
        EXPECT_EQ(bottomOffsets(m3), (std::vector<int32_t>{c.offset0, c.offset1}));
        EXPECT_EQ(m3.faceFirstFace3D, std::vector<int32_t>{0});
        EXPECT_EQ(m3.nInnerFaces3D, 3 - c.faceBottom);
        EXPECT_EQ(m3.nFaces3D, 3 - c.faceBottom);
        expectNear(faceHeights(m3, 0), c.faceHeights, "faceLayerHeight");
        expectNear(faceCentreDists(m3, 0), c.faceCentreDist, "faceLayerCentreDist");
        // Each element has one inner side, the shared face.
        EXPECT_EQ(sideBottoms(m3, 0), std::vector<int32_t>{c.faceBottom});
        EXPECT_EQ(sideBottoms(m3, 1), std::vector<int32_t>{c.faceBottom});
    }

    // Bottom layers 1 and 0: cells 0-1 are element 0's, cells 2-4 element 1's.
    nxMesh3D m3 = layered(twoTriangles(false), {4, 7});
    m3.buildLayers();
    EXPECT_EQ(m3.bottomLayer, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(m3.firstCell, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(m3.lastCell, (std::vector<int32_t>{1, 4}));
    EXPECT_EQ(m3.cells().cell2elem, (std::vector<int32_t>{0, 0, 1, 1, 1}));
    EXPECT_EQ(m3.cells().cell2layer, (std::vector<int32_t>{1, 2, 0, 1, 2}));
    EXPECT_EQ(m3.cells().cell2top, (std::vector<int32_t>{1, 1, 4, 4, 4}));
    // Each triangle has area 0.5, so the volumes are half the heights 1, 3 and 2, 2, 3.
    expectNear(cellVolumes(m3), {0.5, 1.5, 1, 1, 1.5}, "cellVolume");
    EXPECT_EQ(m3.nBndCells, 0);
}

TEST(BuildLayers, GhostColumnOfAnOpenBoundaryFace) {
    // Element 1 (bed 4, 2 cells) owns the open face; element 0 has 3 cells.
    nxMesh3D m3 = layered(twoTriangles(true), {7, 4});
    m3.buildLayers();
    const nxMesh& m = m3.mesh;
    ASSERT_EQ(m.nBndFaces, 1);
    ASSERT_EQ(m.bndFace2elem, std::vector<int32_t>{1});
    EXPECT_EQ(m3.nCells, 5);
    // Column 2 is the ghost, numbered nElems plus the boundary face, with bottom and top as in
    // element 1. Its cells 5 and 6 follow the element cells, count in nBndCells and not in nCells,
    // and name column 2 in cell2elem, so that table can hold values from nElems upwards.
    EXPECT_EQ(m3.bottomLayer, (std::vector<int32_t>{0, 1, 1}));
    EXPECT_EQ(m3.topLayer, (std::vector<int32_t>{2, 2, 2}));
    EXPECT_EQ(m3.firstCell, (std::vector<int32_t>{0, 3, 5}));
    EXPECT_EQ(m3.lastCell, (std::vector<int32_t>{2, 4, 6}));
    EXPECT_EQ(m3.cells().cell2elem, (std::vector<int32_t>{0, 0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(m3.cells().cell2layer, (std::vector<int32_t>{0, 1, 2, 1, 2, 1, 2}));
    EXPECT_EQ(m3.cells().cell2top, (std::vector<int32_t>{2, 2, 2, 4, 4, 6, 6}));
    EXPECT_EQ(cellVolumes(m3).size(), 5u);
    EXPECT_EQ(m3.nBndCells, 2);
    EXPECT_EQ(m3.bndNCells, std::vector<int32_t>{2});
    // Face column 0 is the inner face, 1 the open one.
    EXPECT_EQ(m3.nFaceColumns, 2);
    EXPECT_EQ(m3.faceBottomLayer, (std::vector<int32_t>{1, 1}));
    // Element 0 starts one layer below the inner face, hence offset 1. The ghost starts level with
    // its element, so both offsets of the open face are 0.
    EXPECT_EQ(bottomOffsets(m3), (std::vector<int32_t>{1, 0, 0, 0}));
    // Each column has two vertical faces, in layers 1 and 2, so the open column starts at number
    // 2.
    EXPECT_EQ(m3.faceFirstFace3D, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(m3.nInnerFaces3D, 2);
    EXPECT_EQ(m3.nBndFaces3D, 2);
    EXPECT_EQ(m3.nFaces3D, 4);
    expectNear(faceHeights(m3, 1), {1, 3}, "open face heights");
    EXPECT_EQ(sideBottoms(m3, 0), std::vector<int32_t>{1});
    EXPECT_EQ(sideBottoms(m3, 1), (std::vector<int32_t>{1, 1}));
}

TEST(BuildLayers, EnolGivenSetsTheBottomWherePositive) {
    nxMesh3D m3 = layered(twoTriangles(false), {7, 4});
    // One layer puts element 0's bottom at layer 3 - 1 = 2, and its cell runs from 0 down to the
    // bed at 7 although that layer is 3 m thick. The 0 leaves element 1 to its bed at 4, which
    // gives two cells.
    m3.enol = {1, 0};
    m3.buildLayers();
    EXPECT_EQ(m3.bottomLayer, (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(m3.enol, (std::vector<int32_t>{1, 2}));  // a non-positive entry is replaced by the computed one
    expectNear(elemHeights(m3, 0), {7}, "one cell down to the bed");
    EXPECT_EQ(m3.nCells, 3);
}

TEST(BuildLayers, LayerTypes) {
    nxMesh3D zLayers = layered(twoTriangles(true), {7, 4});
    zLayers.buildLayers();
    nxMesh3D type2 = layered(twoTriangles(true), {7, 4});
    // Type 2 must give the same columns as the type left unset. Volumes and heights are compared
    // exactly, without a tolerance.
    type2.layerType = 2;
    type2.buildLayers();
    EXPECT_TRUE(type2.layersBuilt);
    EXPECT_EQ(type2.cells().cell2elem, zLayers.cells().cell2elem);
    EXPECT_EQ(type2.cells().cell2layer, zLayers.cells().cell2layer);
    EXPECT_EQ(cellVolumes(type2), cellVolumes(zLayers));
    for (size_t i = 0; i < size_t(zLayers.nFaceColumns); ++i) EXPECT_EQ(faceHeights(type2, i), faceHeights(zLayers, i));

    nxMesh3D sigma = layered(twoTriangles(true), {7, 4});
    sigma.layerType = 1;
    EXPECT_EQ(messageOf([&] { sigma.buildLayers(); }), "Sigma layers no longer supported.");
    EXPECT_FALSE(sigma.layersBuilt);
}

TEST(BuildLayers, RejectsInputsItWouldReadOutOfBounds) {
    struct Case {
        const char* what;
        std::function<void(nxMesh3D&)> spoil;
        const char* message;
    };
    // Each entry spoils one input of an otherwise valid setup. The helper has already stored
    // nLayers = 3, so removing a thickness leaves 2 for 3 layers. A zero in enol is allowed, but 4
    // would mean bottom layer 3 - 4 = -1.
    const Case cases[] = {
        {"no layers", [](nxMesh3D& m) { m.nLayers = 0; }, "buildLayers: the number of layers must be positive, not 0."},
        {"negative layers", [](nxMesh3D& m) { m.nLayers = -2; },
         "buildLayers: the number of layers must be positive, not -2."},
        {"dz too short", [](nxMesh3D& m) { m.dz.pop_back(); }, "buildLayers: 3 layers but only 2 layer thicknesses."},
        {"bathymetry too short", [](nxMesh3D& m) { m.elemBathy.pop_back(); },
         "buildLayers: the bathymetry has 1 values for 2 elements."},
        {"enol too short", [](nxMesh3D& m) { m.enol = {1}; }, "buildLayers: enol has 1 values for 2 elements."},
        {"enol below the stack",
         [](nxMesh3D& m) {
             m.enol = {2, 4};
         },
         "buildLayers: element 1 has 4 layers (enol), more than the 3 of the stack."},
    };
    for (const Case& c : cases) {
        nxMesh3D m3 = layered(twoTriangles(true), {7, 4});
        c.spoil(m3);
        EXPECT_EQ(messageOf([&] { m3.buildLayers(); }), c.message) << c.what;
        EXPECT_FALSE(m3.layersBuilt) << c.what;
    }
}

TEST(BuildLayers, GhostCellsBeyondTheBoundaryCountAreReported) {
    // Boundary lists that miss a face leave its ghost cells without numbers.
    nxMesh3D m3 = layered(twoTriangles(true), {7, 4});
    // Set after the mesh is built, so nBndFaces is still 1 while the count per boundary says 0,
    // and the two disagree about the ghost cells.
    m3.mesh.bndFaceCount = {0};
    EXPECT_EQ(messageOf([&] { m3.buildLayers(); }), "Bugger! bnd cell2elem error 42. " + errorSuffix());
    EXPECT_FALSE(m3.layersBuilt);
}

// Invariants on a mixed mesh with two open boundaries, varying beds, a
// non-uniform stack and a top below the reference.
TEST(BuildLayers, GeneratedMeshInvariants) {
    nxMesh m = fixtures::generatedMesh(40, 30, 0.25, 7, true);
    std::vector<double> bathy(static_cast<size_t>(m.nElems));
    fixtures::fixtureRandom rnd(3);
    for (double& b : bathy) b = 6 + 7 * rnd.next();  // -1 .. 13 against a stack from 0.5 to 11
    // From the top depth 0.5 these thicknesses put the upper interfaces at 8, 5.5, 3.5, 2, 1 and
    // 0.5, bottom up.
    const std::vector<double> dz = {3, 2.5, 2, 1.5, 1, 0.5};
    // bathy is copied and not moved, because the beds as given are compared with the possibly
    // deepened ones further down.
    nxMesh3D m3 = layered(std::move(m), bathy, dz, 0.5);
    m3.buildLayers();
    const nxMesh& g = m3.mesh;
    const int32_t n = m3.nLayers, E = g.nElems, B = g.nBndFaces;
    ASSERT_GT(B, 0);
    ASSERT_EQ(g.nBnds, 2);

    // Columns: contiguous cell runs, element cells before ghost cells.
    std::vector<int32_t> seenBottoms;
    // Columns 0 to E - 1 are elements, E to E + B - 1 ghosts. Cell numbers run on without a gap
    // across that border, and n - b cells reach from the bottom layer to the top of the stack.
    for (int32_t c = 0; c < E + B; ++c) {
        const int32_t b = m3.bottomLayer[c];
        ASSERT_GE(b, 0);
        ASSERT_LT(b, n);
        if (c < E)
            seenBottoms.push_back(b);
        else
            EXPECT_EQ(b, m3.bottomLayer[g.bndFace2elem[c - E]]);
        EXPECT_EQ(m3.firstCell[c], c == 0 ? 0 : m3.lastCell[c - 1] + 1);
        EXPECT_EQ(m3.lastCell[c] - m3.firstCell[c] + 1, n - b);
        const cellTables& t = m3.cells();
        for (int32_t x = m3.firstCell[c]; x <= m3.lastCell[c]; ++x) {
            EXPECT_EQ(t.cell2elem[x], c);
            EXPECT_EQ(t.cell2layer[x], b + x - m3.firstCell[c]);
            EXPECT_EQ(t.cell2top[x], m3.lastCell[c]);
        }
    }
    // unique drops adjacent duplicates, so the bottoms are sorted first. A layer that was no
    // element's bottom would leave that case untested without notice.
    std::sort(seenBottoms.begin(), seenBottoms.end());
    EXPECT_EQ(std::unique(seenBottoms.begin(), seenBottoms.end()) - seenBottoms.begin(), n)
        << "the beds should use every bottom layer";
    EXPECT_EQ(m3.lastCell[E - 1] + 1, m3.nCells);
    EXPECT_EQ(m3.lastCell[E + B - 1] + 1, m3.nCells + m3.nBndCells);
    int32_t bndCells = 0;
    for (int32_t k : m3.bndNCells) bndCells += k;
    EXPECT_EQ(bndCells, m3.nBndCells);

    // A column's cells fill it from the (possibly deepened) bed to the top of the stack.
    for (int32_t e = 0; e < E; ++e) {
        const std::vector<double> h = elemHeights(m3, size_t(e));
        double sum = 0, volume = 0;
        for (size_t k = 0; k < h.size(); ++k) {
            sum += h[k];
            volume += m3.cellVolume(size_t(e), int32_t(k));
        }
        // The top lies at 0.5, so the heights add up to the bed minus that depth. Dry columns
        // satisfy this too, because elemBathy then holds the deepened bed.
        EXPECT_NEAR(sum, m3.elemBathy[e] - 0.5, 1e-9);
        EXPECT_NEAR(volume, sum * g.elemArea[e], 1e-9);
        // The lowest cell is at least a tenth of its layer, 0.3 m in layer 0 and 0.05 m in layer
        // 5. To reach that the bed is moved down, not up.
        EXPECT_GE(h[0], 0.1 * dz[m3.bottomLayer[e]] - 1e-12);
        EXPECT_GE(m3.elemBathy[e], bathy[e]);
    }

    // Face columns: the higher of the two bottoms; vertical faces numbered column by column.
    int32_t faces3D = 0;
    for (int32_t i = 0; i < m3.nFaceColumns; ++i) {
        // e1 is used for inner faces alone; an open face takes the bottom layer of its one
        // element.
        const int32_t e0 = g.face2elem[2 * i], e1 = g.face2elem[2 * i + 1];
        const int32_t want = i < g.nInnerFaces ? std::max(m3.bottomLayer[e0], m3.bottomLayer[e1]) : m3.bottomLayer[e0];
        EXPECT_EQ(m3.faceBottomLayer[i], want);
        if (i < g.nInnerFaces) {
            EXPECT_EQ(m3.faceBottomOffset(size_t(i), 0), want - m3.bottomLayer[e0]);
            EXPECT_EQ(m3.faceBottomOffset(size_t(i), 1), want - m3.bottomLayer[e1]);
        }
        // faces3D is the total before this column is added, so the column's first vertical face
        // must carry that number: columns of 4 and 6 layers would start at 0 and 4.
        EXPECT_EQ(m3.faceFirstFace3D[i], faces3D);
        EXPECT_EQ(m3.faceLayerCount(size_t(i)), n - want);
        faces3D += n - want;
    }
    EXPECT_EQ(m3.nFaces3D, faces3D);
    EXPECT_EQ(m3.nInnerFaces3D + m3.nBndFaces3D, faces3D);

    // Node layers: the range of the star at interior nodes, none at boundary nodes.
    const nodeLayerTables& nl = m3.nodeLayers();
    int32_t nodeLayers = 0, interior = 0;
    for (int32_t i = 0; i < g.nNodes; ++i) {
        // A boundary node adds nothing to the running total, so the node after it has the same
        // offset.
        EXPECT_EQ(nl.offset[i], nodeLayers);
        if (g.nodeCode[i] != 0) {
            EXPECT_EQ(nl.bottom[i], -1);
            EXPECT_EQ(nl.top[i], -2);
            continue;
        }
        ++interior;
        // lo starts at n, above the highest layer, so the first face of the star replaces it. The
        // lowest bottom counts, because a layer belongs to the node as soon as one face around it
        // reaches down there.
        int32_t lo = n;
        const nodeStarTable& stars = g.nodeStars();
        for (int32_t s = stars.nodeFaceOffset[i]; s < stars.nodeFaceOffset[i] + stars.nodeFaceCount[i]; ++s)
            lo = std::min(lo, m3.faceBottomLayer[stars.node2face[s]]);
        EXPECT_EQ(nl.bottom[i], lo);
        EXPECT_EQ(nl.top[i], n - 1);
        nodeLayers += n - lo;
    }
    // Guards against a mesh with few interior nodes, on which the loop would check little.
    EXPECT_GT(interior, 1000);
    EXPECT_EQ(nl.total, nodeLayers);
}
