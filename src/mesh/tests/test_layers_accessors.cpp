// The column accessors and the tables built on first use, against the layered
// build written out plainly in the test: every column with its own height list,
// every cell and node by a direct loop. Equality is exact: the accessors must
// give the same doubles as that plain build.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mesh/mesh3d.h"
#include "mesh/tests/mesh_fixtures.h"

using namespace nexolt;

namespace {

// The layered mesh as a plain, array-per-column build computes it.
struct plainLayers {
    // Depths grow downward and index 0 is the bottom layer. bathy goes in as the raw beds and
    // leaves plainColumns deepened where the bottom cell was too thin.
    std::vector<double> centre, upper, bathy;
    // One entry per column, elements first and then one per boundary face, so boundary face j has
    // its column at nElems + j.
    std::vector<int32_t> bottom, firstCell;
    std::vector<std::vector<double>> elemHeight, elemDist, faceHeight, faceDist;
    std::vector<int32_t> faceBottom, offsets, cell2elem, cell2layer, cell2top;
    std::vector<double> cellVolume, cellCentre;
    std::vector<int32_t> nodeBottom, nodeTop, nodeOffset;
    int32_t deepened = 0, dry = 0;
};

// Half-sums of neighbouring heights, or half the single height.
std::vector<double> centreDists(const std::vector<double>& h) {
    if (h.size() == 1) return {h[0] / 2};
    std::vector<double> d;
    for (size_t k = 1; k < h.size(); ++k) d.push_back((h[k - 1] + h[k]) / 2);
    return d;
}

// The bed cuts only the lowest cell; the layers above b keep their full thickness. With the uneven
// stack, b = 3 and a bottom height of 1.2 this gives {1.2, 1, 0.5}.
std::vector<double> column(double bottomHeight, const std::vector<double>& dz, int32_t b) {
    std::vector<double> h{bottomHeight};
    for (size_t j = size_t(b) + 1; j < dz.size(); ++j) h.push_back(dz[j]);
    return h;
}

// Appends to upper, bottom and the height lists, so it may run only once on a given plainLayers.
void plainColumns(const nxMesh& m, const std::vector<double>& dz, double top, double f, plainLayers& p) {
    const int32_t n = int32_t(dz.size());
    p.centre.assign(size_t(n), 0);
    p.centre[n - 1] = top + dz[n - 1] / 2;
    // Works down from the top layer. For dz {0.7, 0.3, 1.1} and top -0.25 the centres are about
    // 1.5, 1.0 and 0.3. Keep the order of the additions: another grouping can round differently,
    // and the test compares exactly.
    for (int32_t i = n - 2; i >= 0; --i) p.centre[i] = p.centre[i + 1] + dz[i + 1] / 2 + dz[i] / 2;
    for (int32_t i = 0; i < n; ++i) p.upper.push_back(p.centre[i] - dz[i] / 2);
    for (int32_t e = 0; e < m.nElems; ++e) {
        int32_t b = n - 1;  // the first layer whose upper interface lies above the bed
        // The last match on the way down wins. The comparison is strict: in the uneven stack a bed
        // at exactly 2 stays out of layer 3, whose upper interface is 2, and fills layer 4 with
        // height 1. A bed at or above the top matches nothing and keeps layer n - 1.
        for (int32_t j = n - 1; j >= 0; --j)
            if (p.upper[j] < p.bathy[e]) b = j;
        double h0 = p.bathy[e] - p.upper[b];
        // Must come before the deepening, which moves a dry bed below the top.
        p.dry += p.bathy[e] <= top;
        // Example with f = 0.1: a bed at 3.52 in the uneven stack reaches 0.02 into layer 2, less
        // than 0.2, so it moves to 3.7. Dry elements have h0 <= 0 and are deepened here too.
        if (h0 < f * dz[b]) {
            p.bathy[e] = p.upper[b] + f * dz[b];
            // Taken from the moved bed and not as f * dz[b], because the subtraction can round to
            // a different double.
            h0 = p.bathy[e] - p.upper[b];
            ++p.deepened;
        }
        p.bottom.push_back(b);
        p.elemHeight.push_back(column(h0, dz, b));
        p.elemDist.push_back(centreDists(p.elemHeight.back()));
    }
    // A boundary column starts in the same layer as the element inside it, whose entry is already
    // filled.
    for (int32_t j = 0; j < m.nBndFaces; ++j) p.bottom.push_back(p.bottom[m.bndFace2elem[j]]);
}

void plainFaces(const nxMesh& m, const std::vector<double>& dz, plainLayers& p) {
    for (int32_t i = 0; i < m.nInnerFaces + m.nBndFaces; ++i) {
        const int32_t e0 = m.face2elem[2 * i], e1 = m.face2elem[2 * i + 1];
        const double h0 = p.elemHeight[e0][0];
        int32_t fb = p.bottom[e0];
        double height = h0;
        if (i < m.nInnerFaces) {
            const double h1 = p.elemHeight[e1][0];
            // An inner face exists only where both columns have cells, so it starts at the higher
            // bottom. Bottoms 2 and 4 give fb = 4 and offsets 2 and 0: the face's lowest cell
            // meets the third cell of e0 and the first of e1.
            fb = std::max(p.bottom[e0], p.bottom[e1]);
            // With equal bottoms the smaller cell limits the face; otherwise the height is that of
            // the column starting higher, whose lowest cell lies in layer fb.
            if (p.bottom[e0] == p.bottom[e1])
                height = h1 < h0 ? h1 : h0;
            else
                height = p.bottom[e0] > p.bottom[e1] ? h0 : h1;
            p.offsets.insert(p.offsets.end(), {fb - p.bottom[e0], fb - p.bottom[e1]});
        } else {
            p.offsets.insert(p.offsets.end(), {0, 0});
        }
        p.faceBottom.push_back(fb);
        p.faceHeight.push_back(column(height, dz, fb));
        p.faceDist.push_back(centreDists(p.faceHeight.back()));
    }
}

void plainCellsAndNodes(const nxMesh& m, int32_t n, plainLayers& p) {
    for (size_t c = 0; c < p.bottom.size(); ++c) {
        // Cells are numbered column by column from the bottom up, so the next number is the
        // table's current size. With n = 6, b = 4 and first = 10 the column has cells 10 and 11,
        // and both name 11 as their top.
        const int32_t first = int32_t(p.cell2elem.size()), b = p.bottom[c];
        p.firstCell.push_back(first);
        for (int32_t j = b; j < n; ++j) {
            p.cell2elem.push_back(int32_t(c));
            p.cell2layer.push_back(j);
            p.cell2top.push_back(first + n - 1 - b);
            // Boundary columns get cell numbers but no volume or centre. They come after the
            // elements, so an element's cell number still indexes cellVolume and cellCentre
            // directly.
            if (c >= size_t(m.nElems)) continue;
            const double h = p.elemHeight[c][size_t(j - b)];
            p.cellVolume.push_back(h * m.elemArea[c]);
            p.cellCentre.push_back(j == b ? p.upper[b] + h / 2 : p.centre[j]);
        }
    }
    int32_t running = 0;
    for (int32_t i = 0; i < m.nNodes; ++i) {
        // An empty range: hi - lo + 1 is 0, so a node with a nonzero code takes up no entries.
        int32_t lo = -1, hi = -2;
        if (m.nodeCode[i] == 0) {
            lo = 99999;
            hi = -99999;
            const nodeStarTable& stars = m.nodeStars();
            for (int32_t s = stars.nodeFaceOffset[i]; s < stars.nodeFaceOffset[i] + stars.nodeFaceCount[i]; ++s) {
                lo = std::min(lo, p.faceBottom[stars.node2face[s]]);
                hi = std::max(hi, n - 1);
            }
        }
        p.nodeBottom.push_back(lo);
        p.nodeTop.push_back(hi);
        p.nodeOffset.push_back(running);
        running += hi - lo + 1;
    }
}

struct stackCase {
    const char* name;
    std::function<nxMesh()> mesh;
    std::vector<double> dz;
    double topDepth;
    // Bed of element e; `upper` holds the stack's upper interfaces, bottom layer first.
    std::function<double(int32_t e, const std::vector<double>& upper, fixtures::fixtureRandom& rnd)> bed;
};

nxMesh lonLatMesh() {
    nxMesh m = fixtures::generatedMesh(12, 9, 0.2, 4, true);
    for (double& x : m.nodeX) x = 8.5 + 0.01 * x;
    for (double& y : m.nodeY) y = 55.5 + 0.01 * y;
    m.projection = "LONLAT";
    return m;
}

// Beds from above the top (dry) to below the stack.
double anyBed(int32_t, const std::vector<double>& upper, fixtures::fixtureRandom& rnd) {
    const double top = upper.back(), bottom = upper.front() + 3;
    // A factor below 0 puts the bed above the top; a factor above 1 puts it below upper.front() +
    // 3, which for the uneven stack is its lower end at 11.
    return top + (bottom - top) * (0.5 + 0.6 * rnd.next());
}

// Just below an interface (thin bottom cells), exactly on one, or above the top (dry).
double awkwardBed(int32_t e, const std::vector<double>& upper, fixtures::fixtureRandom& rnd) {
    const size_t j = size_t(e) % upper.size();
    switch (e % 4) {
        case 0:
            return upper[j] + 0.01 * (1.5 + rnd.next());
        case 1:
            return upper[j];
        case 2:
            return upper.back() - 1 - rnd.next();
        default:
            return anyBed(e, upper, rnd);
    }
}

// Bottom layer first. With topDepth 0.5 the upper interfaces are 8, 5.5, 3.5, 2, 1 and 0.5.
const std::vector<double> uneven = {3, 2.5, 2, 1.5, 1, 0.5};

// Copies uneven during initialisation, so it must stay below it. Each case has to yield at least
// one deepened and one dry element, or the test fails.
const stackCase cases[] = {
    {"jittered triangles, open boundaries", [] { return fixtures::generatedMesh(30, 20, 0.25, 5, true, true); }, uneven,
     0.5, anyBed},
    {"mixed triangles and quadrilaterals",
     [] { return fixtures::generatedMesh(25, 15, 0.25, 9, true); },
     {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
     0,
     anyBed},
    {"thin bottoms and dry elements", [] { return fixtures::generatedMesh(20, 14, 0.2, 2, true); }, uneven, 0.5,
     awkwardBed},
    {"lon/lat mesh", lonLatMesh, {0.7, 0.3, 1.1}, -0.25, awkwardBed},
    {"one layer", [] { return fixtures::generatedMesh(9, 7, 0.2, 6, true); }, {2}, 0, awkwardBed},
};

template <class T>
void expectRow(const std::vector<T>& want, int32_t count, const std::function<T(int32_t)>& got,
               const std::string& what) {
    // On a mismatch this leaves only the helper, before want could be read past its end; the test
    // itself goes on.
    ASSERT_EQ(size_t(count), want.size()) << what;
    for (int32_t k = 0; k < count; ++k) EXPECT_EQ(got(k), want[size_t(k)]) << what << " k " << k;
}

}  // namespace

TEST(LayerAccessors, MatchThePlainBuildExactly) {
    for (const stackCase& c : cases) {
        SCOPED_TRACE(c.name);
        nxMesh3D m3;
        m3.mesh = c.mesh();
        m3.mesh.buildMesh();
        const nxMesh& m = m3.mesh;
        m3.nLayers = int32_t(c.dz.size());
        m3.dz = c.dz;
        m3.topDepth = c.topDepth;
        plainLayers p;
        {
            // The beds are placed relative to the interfaces, so those are needed first. A
            // separate plainLayers keeps p.upper from being filled twice.
            plainLayers stack;
            plainColumns(nxMesh(), c.dz, c.topDepth, 0.1, stack);  // interfaces only
            fixtures::fixtureRandom rnd(11);
            for (int32_t e = 0; e < m.nElems; ++e) p.bathy.push_back(c.bed(e, stack.upper, rnd));
        }
        // The raw beds go in before plainColumns deepens p.bathy, so each build does its own
        // deepening and the comparison of elemBathy below checks it.
        m3.elemBathy = p.bathy;
        ASSERT_EQ(m3.buildLayers(), 0);
        const int32_t n = m3.nLayers;
        plainColumns(m, c.dz, c.topDepth, m3.minBottomFraction, p);
        plainFaces(m, c.dz, p);
        plainCellsAndNodes(m, n, p);
        EXPECT_GT(p.deepened, 0) << "no thin bottom cell";
        EXPECT_GT(p.dry, 0) << "no dry element";
        ASSERT_GT(m.nBndFaces, 0);

        EXPECT_EQ(m3.layerCentreDepth, p.centre);
        for (int32_t j = 0; j < n; ++j) EXPECT_EQ(m3.layerUpperDepth(j), p.upper[j]);
        EXPECT_EQ(m3.elemBathy, p.bathy);
        EXPECT_EQ(m3.bottomLayer, p.bottom);
        EXPECT_EQ(m3.firstCell, p.firstCell);
        for (int32_t e = 0; e < m.nElems; ++e) {
            const size_t ue = size_t(e);
            const std::string at = "element " + std::to_string(e);
            EXPECT_EQ(m3.enol[ue], n - p.bottom[ue]) << at;
            expectRow<double>(
                p.elemHeight[ue], m3.elemCellCount(ue), [&](int32_t k) { return m3.elemLayerHeight(ue, k); },
                at + " height");
            expectRow<double>(
                p.elemDist[ue], std::max(1, m3.elemCellCount(ue) - 1),
                [&](int32_t k) { return m3.elemLayerCentreDist(ue, k); }, at + " centre distance");
            const size_t first = size_t(p.firstCell[ue]);
            expectRow<double>(
                {p.cellVolume.begin() + first, p.cellVolume.begin() + first + p.elemHeight[ue].size()},
                m3.elemCellCount(ue), [&](int32_t k) { return m3.cellVolume(ue, k); }, at + " volume");
            expectRow<double>(
                {p.cellCentre.begin() + first, p.cellCentre.begin() + first + p.elemHeight[ue].size()},
                m3.elemCellCount(ue), [&](int32_t k) { return m3.cellCentreDepth(ue, k); }, at + " centre depth");
            std::vector<int32_t> sides;
            const int32_t s0 = m.elemNodeOffset[e];
            for (int32_t s = s0; s < s0 + m.elemNInnerFaces[e] + m.elemNOpenFaces[e]; ++s)
                sides.push_back(p.faceBottom[m.elem2face[s]]);
            expectRow<int32_t>(
                sides, int32_t(sides.size()), [&](int32_t k) { return m3.elemFaceBottomLayer(ue, k); },
                at + " side bottoms");
        }
        ASSERT_EQ(m3.nFaceColumns, int32_t(p.faceBottom.size()));
        EXPECT_EQ(m3.faceBottomLayer, p.faceBottom);
        for (size_t i = 0; i < p.faceBottom.size(); ++i) {
            const std::string at = "face column " + std::to_string(i);
            expectRow<double>(
                p.faceHeight[i], m3.faceLayerCount(i), [&](int32_t k) { return m3.faceLayerHeight(i, k); },
                at + " height");
            expectRow<double>(
                p.faceDist[i], std::max(1, m3.faceLayerCount(i) - 1),
                [&](int32_t k) { return m3.faceLayerCentreDist(i, k); }, at + " centre distance");
            EXPECT_EQ(m3.faceBottomOffset(i, 0), p.offsets[2 * i]) << at;
            EXPECT_EQ(m3.faceBottomOffset(i, 1), p.offsets[2 * i + 1]) << at;
        }
        // nCells counts element cells only, while the tables of cells() cover the boundary columns
        // too.
        EXPECT_EQ(m3.nCells, int32_t(p.cellVolume.size()));
        EXPECT_EQ(m3.cells().cell2elem, p.cell2elem);
        EXPECT_EQ(m3.cells().cell2layer, p.cell2layer);
        EXPECT_EQ(m3.cells().cell2top, p.cell2top);
        EXPECT_EQ(m3.nodeLayers().bottom, p.nodeBottom);
        EXPECT_EQ(m3.nodeLayers().top, p.nodeTop);
        EXPECT_EQ(m3.nodeLayers().offset, p.nodeOffset);
        // The last node's offset plus its own number of layers, which is 0 if its range is empty.
        EXPECT_EQ(m3.nodeLayers().total, p.nodeOffset.back() + p.nodeTop.back() - p.nodeBottom.back() + 1);
    }
}
