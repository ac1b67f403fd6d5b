/*
 * Builds small hand-made meshes and larger generated ones, then compares the face, boundary,
 * neighbour and node-star tables with values worked out by hand or by an independent computation.
 * The tests on explicit numbers pin exact orders, ties included, because later tables are indexed
 * by the face numbers that earlier steps assign. The helpers at the top cut one element's or one
 * node's run out of the flat arrays, so they need a mesh whose build has filled the offsets. Tests
 * that change node codes or sizes do so before the build, which reads them and then overwrites the
 * codes with derived ones. The last test spoils a valid mesh in one way per case and expects an
 * exception that names the problem.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/sorting.h"
#include "mesh/tests/mesh_fixtures.h"
#include "support/kest_exception.h"

using namespace nexolt;
using ints = std::vector<int32_t>;

namespace {

// The quicksort written plainly, recursing lo..j before i..hi.
template <typename Key>
void referenceQuicksort(Key* keys, int32_t* comp, int32_t lo, int32_t hi) {
    // The pivot is a copy, since the swaps below may move the middle key. Which key is chosen
    // decides how ties end up, so the midpoint formula is part of the expected result.
    const Key pivot = keys[(lo + hi) / 2];
    int32_t i = lo, j = hi;
    while (i <= j) {
        while (keys[i] < pivot) ++i;
        while (keys[j] > pivot) --j;
        // Both scans stop at keys equal to the pivot, so equal keys are swapped too. When i equals
        // j the element swaps with itself and both indices still move on, which ends the loop.
        if (i <= j) {
            std::swap(keys[i], keys[j]);
            std::swap(comp[i], comp[j]);
            ++i;
            --j;
        }
    }
    if (lo < j) referenceQuicksort(keys, comp, lo, j);
    if (i < hi) referenceQuicksort(keys, comp, i, hi);
}

// Copies n entries starting at from. There is no bounds check, so from + n must not pass the end
// of v; n = 0 gives an empty list.
ints slice(const ints& v, int32_t from, int32_t n) { return ints(v.begin() + from, v.begin() + from + n); }

ints elemRun(const nxMesh& m, const ints& v, int32_t e) { return slice(v, m.elemNodeOffset[e], m.elemNodeCount[e]); }

// Works for node2face, node2node and node2elem alike, because the three share one offset and count
// per node: entry k of each describes the same face.
ints starRun(const nxMesh& m, const ints& v, int32_t i) {
    return slice(v, m.nodeStars().nodeFaceOffset[i], m.nodeStars().nodeFaceCount[i]);
}

bool elemHasNode(const nxMesh& m, int32_t e, int32_t node) {
    const ints nodes = elemRun(m, m.elem2node, e);
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

// Position of `node` in element e's node list, or -1.
int32_t posInElem(const nxMesh& m, int32_t e, int32_t node) {
    const ints nodes = elemRun(m, m.elem2node, e);
    const auto it = std::find(nodes.begin(), nodes.end(), node);
    return it == nodes.end() ? -1 : static_cast<int32_t>(it - nodes.begin());
}

}  // namespace

TEST(Sorting, EqualKeysAreSwappedAsTheModelDoes) {
    // The element run of the two-triangle square: codes 99, 0, 99.
    ints keys{99, 0, 99}, comp{1, 0, 2};
    // Pivot 0 first swaps positions 0 and 1, giving keys 0, 99, 99 and companions 0, 1, 2. The
    // remaining pair 99, 99 is then swapped although equal, giving 0, 2, 1, where a stable sort
    // would have left 0, 1, 2.
    sortWithCompanion(keys.data(), comp.data(), 0, 2);
    EXPECT_EQ(keys, (ints{0, 99, 99}));
    EXPECT_EQ(comp, (ints{0, 2, 1}));

    // Heavy ties and sorted, reversed or random runs, int and double keys:
    // the result must be the plain recursive algorithm's, permutation included.
    fixtures::fixtureRandom rnd(7);
    for (int round = 0; round < 40; ++round) {
        // Lengths run from 1 (round 0) to 1444 (round 39), so the single-element range is covered
        // as well.
        const int32_t n = 1 + round * 37;
        const int32_t range = round % 3 == 0 ? 3 : 1000;
        ints k(n), c(n);
        std::vector<double> kd(n);
        for (int32_t i = 0; i < n; ++i) {
            k[i] = static_cast<int32_t>((rnd.next() + 1) * range);
            if (round % 5 == 1) k[i] = i;
            if (round % 5 == 2) k[i] = n - i;
            // Halving an int is exact in a double, so the double keys have the same order and the
            // same ties as the int keys.
            kd[i] = k[i] * 0.5;
            c[i] = i;
        }
        // The copies must be taken before the first sort, while c is still the identity
        // permutation and k is unsorted.
        ints refKeys = k, refComp = c, dComp = c, refDComp = c;
        std::vector<double> refKd = kd;
        sortWithCompanion(k.data(), c.data(), 0, n - 1);
        referenceQuicksort(refKeys.data(), refComp.data(), 0, n - 1);
        EXPECT_EQ(k, refKeys);
        EXPECT_EQ(c, refComp);
        sortWithCompanion(kd.data(), dComp.data(), 0, n - 1);
        referenceQuicksort(refKd.data(), refDComp.data(), 0, n - 1);
        EXPECT_EQ(dComp, refDComp);
    }

    ints copy{5, 3, 5, 1};
    const ints order = sortedOrder(copy);
    EXPECT_EQ(copy, (ints{1, 3, 5, 5}));
    ints sortedBack;
    // Entry i of the returned order is the original position of the i-th sorted value, so looking
    // up the unsorted list through it must give the sorted one. Either order of the two fives
    // passes.
    for (int32_t p : order) sortedBack.push_back(std::vector<int32_t>{5, 3, 5, 1}[p]);
    EXPECT_EQ(sortedBack, copy);
    ints empty;
    EXPECT_TRUE(sortedOrder(empty).empty());
}

TEST(Topology, TwoTriangleSquare) {
    nxMesh m = fixtures::twoTriangleSquare();
    ASSERT_EQ(m.buildMesh(), 0);
    EXPECT_TRUE(m.isBuilt);
    EXPECT_EQ(m.nFaces, 5);
    EXPECT_EQ(m.nInnerFaces, 1);
    EXPECT_EQ(m.nBndFaces, 0);
    EXPECT_EQ(m.nBnds, 0);
    // The side between nodes 1 and 2 is met by both elements, so it gets code 0 and number 0. The
    // four sides met once keep their order of discovery behind it: 0-1, 2-0, 1-3, 3-2.
    EXPECT_EQ(m.faceCode, (ints{0, 99, 99, 99, 99}));
    EXPECT_EQ(m.face2node, (ints{2, 1, 0, 1, 2, 0, 1, 3, 3, 2}));
    EXPECT_EQ(m.face2elem, (ints{0, 1, 0, -99, 0, -99, 1, -99, 1, -99}));
    // Element 0 lists its sides as faces 1, 0, 2 with codes 99, 0, 99; sorting by code gives 0, 2,
    // 1, the tie order checked in the sorting test.
    EXPECT_EQ(m.elem2face, (ints{0, 2, 1, 0, 4, 3}));
    EXPECT_EQ(m.elemNeighbours().elem2elem, (ints{1, -99, -99, 0, -99, -99}));
    // The sign is 1 for the first element of an inner face, -1 for the second and 0 on a closed
    // face.
    EXPECT_EQ(m.elemNeighbours().elemFaceSign, (std::vector<int8_t>{1, 0, 0, -1, 0, 0}));
    EXPECT_EQ(m.elemNInnerFaces, (ints{1, 1}));
    EXPECT_EQ(m.elemNOpenFaces, (ints{0, 0}));
    EXPECT_EQ(m.nElemFaces, 6);
    EXPECT_EQ(m.nodeCode, (ints{99, 99, 99, 99}));
    EXPECT_EQ(m.nNodeFaces, 10);
    EXPECT_EQ(m.nodeStars().nodeFaceCount, (ints{2, 3, 3, 2}));
    // North before east at node 0; the element of the closed boundary comes back once.
    EXPECT_EQ(starRun(m, m.nodeStars().node2face, 0), (ints{2, 1}));
    EXPECT_EQ(starRun(m, m.nodeStars().node2node, 0), (ints{2, 1}));
    // Both faces join two boundary nodes, so their elements are first set to -1. The first face
    // then takes its own element 0; the second finds 0 already in the star and stays -1.
    EXPECT_EQ(starRun(m, m.nodeStars().node2elem, 0), (ints{0, -1}));

    // Interior codes 0 become 99 on the boundary as well.
    nxMesh zeros = fixtures::twoTriangleSquare();
    zeros.nodeCode = {0, 0, 0, 0};
    zeros.buildMesh();
    EXPECT_EQ(zeros.nodeCode, (ints{99, 99, 99, 99}));
    EXPECT_EQ(zeros.face2node, m.face2node);
}

TEST(Topology, OpenBoundaryFaceAndGhostElement) {
    nxMesh m = fixtures::twoTriangleSquare();
    // Only face 1-3 has code 5 at both ends and becomes open. The other outer faces either mix 99
    // with 5, which gives 99, or have 99 twice.
    m.nodeCode = {99, 5, 99, 5};
    m.buildMesh();
    EXPECT_EQ(m.faceCode, (ints{0, 5, 99, 99, 99}));
    EXPECT_EQ(m.nBndFaces, 1);
    EXPECT_EQ(m.nBnds, 1);
    EXPECT_EQ(m.bndCode, (ints{5}));
    EXPECT_EQ(m.bndFaceCount, (ints{1}));
    EXPECT_EQ(m.bndFirstFace, (ints{0}));
    EXPECT_EQ(m.bndFace2elem, (ints{1}));
    EXPECT_EQ(slice(m.face2node, 2, 2), (ints{3, 1}));
    // The ghost element outside open face j is numbered nElems + j, here 2 + 0.
    EXPECT_EQ(slice(m.face2elem, 2, 2), (ints{1, 2}));
    EXPECT_EQ(elemRun(m, m.elem2face, 1), (ints{0, 1, 4}));
    // Across an open side the neighbour table holds minus the code, while face2elem names the
    // ghost element for the same face.
    EXPECT_EQ(elemRun(m, m.elemNeighbours().elem2elem, 1), (ints{0, -5, -99}));
    EXPECT_EQ(m.elemNOpenFaces, (ints{0, 1}));
    EXPECT_EQ(m.nodeCode, (ints{99, 5, 99, 5}));
}

TEST(Topology, CornerNodeBetweenTwoOpenBoundaries) {
    // A strip of two quadrilaterals; node 1 lies where open boundaries 1 and 2 meet.
    nxMesh m;
    // Node code -102 splits into 102 / 100 = 1 and 102 % 100 = 2. Face 0-1 therefore takes code 1
    // from node 0, and face 1-2 takes code 2 from node 2.
    fixtures::setInputs(m, {0, 1, 2, 0, 1, 2}, {0, 0, 0, 1, 1, 1}, {1, -102, 2, 99, 99, 99},
                        {{0, 1, 4, 3}, {1, 2, 5, 4}});
    m.buildMesh();
    EXPECT_EQ(m.nBnds, 2);
    EXPECT_EQ(m.bndCode, (ints{1, 2}));
    EXPECT_EQ(m.bndFaceCount, (ints{1, 1}));
    EXPECT_EQ(m.bndFirstFace, (ints{0, 1}));
    const int32_t open1 = m.nInnerFaces, open2 = m.nInnerFaces + 1;
    EXPECT_EQ(slice(m.face2node, 2 * open1, 2), (ints{1, 0}));
    EXPECT_EQ(slice(m.face2node, 2 * open2, 2), (ints{2, 1}));
    EXPECT_EQ(slice(m.face2elem, 2 * open1, 4), (ints{0, 2, 1, 3}));
    // Node 1 touches both open faces and ends with 2, because open faces write their codes in
    // ascending order and the last write stays. Nodes 0 and 2 also touch closed faces, but open
    // faces are written after those.
    EXPECT_EQ(m.nodeCode, (ints{1, 2, 2, 99, 99, 99}));
}

TEST(Topology, OpenRingStartsAtFirstFaceAndWalksFromItsFirstNode) {
    nxMesh m = fixtures::unitSquareQuad();
    // With one code all round, each node has two open faces and no chain has a free end, so the
    // walk falls back to the first discovered face.
    m.nodeCode = {3, 3, 3, 3};
    m.buildMesh();
    EXPECT_EQ(m.faceCode, (ints{3, 3, 3, 3}));
    EXPECT_EQ(m.nBnds, 1);
    // Discovered (0,1), (1,2), (2,3), (3,0); the walk leaves (0,1) through node 0.
    EXPECT_EQ(m.face2node, (ints{1, 0, 0, 3, 3, 2, 2, 1}));
    EXPECT_EQ(m.face2elem, (ints{0, 1, 0, 2, 0, 3, 0, 4}));
}

TEST(Topology, OpenCodeInSeveralStretchesNumbersEveryFaceOnce) {
    // Left and right edge share code 1: two stretches of one boundary code.
    nxMesh m = fixtures::generatedMesh(5, 4, 0.2, 3, true);
    // The codes must change before the build, since faces take their codes from the nodes.
    for (int32_t i = 0; i < m.nNodes; ++i)
        if (m.nodeCode[i] == 2) m.nodeCode[i] = 1;
    m.buildMesh();
    ASSERT_EQ(m.nBndFaces, 8);
    EXPECT_EQ(m.bndCode, (ints{1}));
    // Every element side finds its own nodes in its face: no face lost or doubled.
    for (int32_t e = 0; e < m.nElems; ++e) {
        const ints faces = elemRun(m, m.elem2face, e);
        for (int32_t f : faces) {
            EXPECT_TRUE(elemHasNode(m, e, m.face2node[2 * f]) && elemHasNode(m, e, m.face2node[2 * f + 1]));
        }
    }
    // As many distinct face numbers as faces means that no number was given twice or left out.
    std::set<int32_t> all(m.elem2face.begin(), m.elem2face.end());
    EXPECT_EQ(static_cast<int32_t>(all.size()), m.nFaces);
    // Two runs of four faces, each a chain; the first starts where the mesh is on its left.
    int32_t breaks = 0;
    for (int32_t j = 1; j < m.nBndFaces; ++j) {
        const int32_t f = m.nInnerFaces + j, g = f - 1;
        // Two faces with successive numbers count as linked when they share a node in any of the
        // four pairings, whatever way each one is stored.
        const bool linked = m.face2node[2 * g + 1] == m.face2node[2 * f] ||
                            m.face2node[2 * g] == m.face2node[2 * f + 1] || m.face2node[2 * g] == m.face2node[2 * f] ||
                            m.face2node[2 * g + 1] == m.face2node[2 * f + 1];
        if (!linked) ++breaks;
    }
    // The single break lies between the two edges. Numbering that jumped back and forth between
    // them would give more.
    EXPECT_EQ(breaks, 1);
}

namespace {

// Expects nodes numbered row by row from the bottom, node = j * (nx + 1) + i, with code 1 on the
// left edge and 2 on the right. A failed ASSERT leaves this function only, not the calling test.
void checkGeneratedMesh(const int nx, const int ny) {
    nxMesh m = fixtures::generatedMesh(nx, ny, 0.25, 11, true);
    // Kept for the failure message further down, because the build replaces the given codes.
    const ints givenCode = m.nodeCode;
    m.buildMesh();
    ASSERT_GE(m.nElems, nx * ny);
    const int32_t firstClosed = m.nInnerFaces + m.nBndFaces;

    // Euler's relation for one simply connected piece.
    EXPECT_EQ(m.nNodes - m.nFaces + m.nElems, 1);
    EXPECT_EQ(m.nBndFaces, 2 * ny);
    EXPECT_EQ(m.nFaces - firstClosed, 2 * nx);
    EXPECT_EQ(m.bndCode, (ints{1, 2}));
    EXPECT_EQ(m.bndFaceCount, (ints{ny, ny}));
    // bndFirstFace counts from the first open face; the mesh-wide face number is nInnerFaces
    // higher.
    EXPECT_EQ(m.bndFirstFace, (ints{0, ny}));

    // Face order: inner, open by code, closed.
    for (int32_t f = 0; f < m.nFaces; ++f) {
        const int32_t expected = f < m.nInnerFaces ? 0 : f < firstClosed ? m.faceCode[f] : 99;
        ASSERT_EQ(m.faceCode[f], expected);
        if (f > 0) {
            ASSERT_LE(m.faceCode[f - 1], m.faceCode[f]);
        }
        if (f >= m.nInnerFaces && f < firstClosed) {
            ASSERT_TRUE(m.faceCode[f] == 1 || m.faceCode[f] == 2);
        }
    }

    // Inner faces: two elements, lower first, both holding the face's nodes, the
    // face running against the first element's node order; open faces the same
    // with a ghost element; closed faces run with their element.
    for (int32_t f = 0; f < m.nFaces; ++f) {
        const int32_t a = m.face2node[2 * f], b = m.face2node[2 * f + 1];
        const int32_t e0 = m.face2elem[2 * f], e1 = m.face2elem[2 * f + 1];
        ASSERT_TRUE(elemHasNode(m, e0, a) && elemHasNode(m, e0, b));
        const int32_t n = m.elemNodeCount[e0];
        const int32_t pa = posInElem(m, e0, a), pb = posInElem(m, e0, b);
        if (f < firstClosed) {
            // For a triangle 0, 1, 2 and face (2, 1), pa = 2 and pb = 1, so (1 + 1) % 3 = 2 holds.
            // The modulo covers the side from the last node back to the first.
            ASSERT_EQ((pb + 1) % n, pa) << "face " << f;
        } else {
            ASSERT_EQ((pa + 1) % n, pb) << "face " << f;
            ASSERT_EQ(e1, -99);
        }
        if (f < m.nInnerFaces) {
            ASSERT_LT(e0, e1);
            ASSERT_TRUE(elemHasNode(m, e1, a) && elemHasNode(m, e1, b));
        } else if (f < firstClosed) {
            ASSERT_EQ(e1, m.nElems + (f - m.nInnerFaces));
        }
    }

    // Each open boundary is one chain, numbered from the end where the mesh
    // lies on its left (the left edge from the top down, the right edge from
    // the bottom up); each face is stored the other way round.
    for (int32_t k = 0; k < m.nBnds; ++k) {
        const int32_t first = m.nInnerFaces + m.bndFirstFace[k];
        for (int32_t f = first + 1; f < first + m.bndFaceCount[k]; ++f)
            ASSERT_EQ(m.face2node[2 * (f - 1)], m.face2node[2 * f + 1]) << "face " << f;
        // On the 50 by 40 mesh the left chain starts at node 40 * 51 = 2040 and the right one at
        // node 50. The start node sits in the second slot because faces are stored against the
        // walk.
        const int32_t x = k == 0 ? 0 : nx, y = k == 0 ? ny : 0;
        EXPECT_EQ(m.face2node[2 * first + 1], y * (nx + 1) + x);
    }

    // Element sides: sorted by code, counted, neighbours symmetric.
    for (int32_t e = 0; e < m.nElems; ++e) {
        const ints faces = elemRun(m, m.elem2face, e), nbrs = elemRun(m, m.elemNeighbours().elem2elem, e);
        int32_t inner = 0, open = 0;
        for (size_t k = 0; k < faces.size(); ++k) {
            const int32_t code = m.faceCode[faces[k]];
            if (k > 0) {
                ASSERT_LE(m.faceCode[faces[k - 1]], code);
            }
            inner += code == 0;
            open += code > 0 && code < 99;
            if (code == 0) {
                // Only a side with code 0 has an element number across it; elsewhere the entry is
                // negative and must not be used as an index.
                const ints back = elemRun(m, m.elemNeighbours().elem2elem, nbrs[k]);
                ASSERT_NE(std::find(back.begin(), back.end(), e), back.end());
                ASSERT_EQ(m.elemNeighbours().elemFaceSign[m.elemNodeOffset[e] + k],
                          m.face2elem[2 * faces[k]] == e ? 1 : -1);
            } else {
                ASSERT_EQ(nbrs[k], -code);
            }
        }
        ASSERT_EQ(m.elemNInnerFaces[e], inner);
        ASSERT_EQ(m.elemNOpenFaces[e], open);
    }

    // Derived node codes.
    for (int32_t j = 0; j <= ny; ++j) {
        for (int32_t i = 0; i <= nx; ++i) {
            const int32_t node = j * (nx + 1) + i;
            // The side columns are tested before the rows, so a corner node expects its open code
            // and not 99.
            const int32_t expected = i == 0 ? 1 : i == nx ? 2 : (j == 0 || j == ny) ? 99 : 0;
            ASSERT_EQ(m.nodeCode[node], expected) << i << "," << j << " given " << givenCode[node];
        }
    }

    // Node stars: every face at the node once, counter-clockwise from just past
    // east; at interior nodes each surrounding element once, left of its face.
    std::vector<std::set<int32_t>> elemsAt(m.nNodes);
    for (int32_t e = 0; e < m.nElems; ++e)
        for (int32_t node : elemRun(m, m.elem2node, e)) elemsAt[node].insert(e);
    ints facesAt(m.nNodes, 0);
    // Each face adds one at both of its nodes, which gives the star sizes independently of the
    // build's own counts.
    for (int32_t p = 0; p < 2 * m.nFaces; ++p) ++facesAt[m.face2node[p]];
    for (int32_t i = 0; i < m.nNodes; ++i) {
        const ints star = starRun(m, m.nodeStars().node2face, i), nbr = starRun(m, m.nodeStars().node2node, i),
                   el = starRun(m, m.nodeStars().node2elem, i);
        ASSERT_EQ(static_cast<int32_t>(star.size()), facesAt[i]);
        double previous = -1;
        for (size_t k = 0; k < star.size(); ++k) {
            const int32_t f = star[k];
            ASSERT_TRUE(m.face2node[2 * f] == i || m.face2node[2 * f + 1] == i);
            ASSERT_EQ(nbr[k], m.face2node[2 * f] == i ? m.face2node[2 * f + 1] : m.face2node[2 * f]);
            double angle =
                std::atan2(m.faceGeometry().faceMidY[f] - m.nodeY[i], m.faceGeometry().faceMidX[f] - m.nodeX[i]);
            // Angles are moved into the range above 0 up to 2 pi, so due east becomes 2 pi and
            // comes last. That is also why -1 is a valid start for the comparison.
            if (angle <= 0) angle += 2 * M_PI;
            ASSERT_GT(angle, previous) << "node " << i;
            previous = angle;
        }
        // At boundary nodes some star entries hold -1, so the element checks apply to interior
        // nodes only.
        if (m.nodeCode[i] == 0) {
            ASSERT_EQ(std::set<int32_t>(el.begin(), el.end()), elemsAt[i]);
            ASSERT_EQ(el.size(), star.size());
            for (size_t k = 0; k < star.size(); ++k) {
                // The element lies left of the face seen from the node.
                const int32_t j = nbr[k];
                // With the node at (0, 0), its neighbour at (1, 0) and the centre at (0.3, 0.3),
                // the result is 1 * 0.3 - 0.3 * 0 = 0.3, positive for a centre on the left.
                const double cross = (m.nodeX[j] - m.nodeX[i]) * (m.elemCentreY[el[k]] - m.nodeY[i]) -
                                     (m.elemCentreX[el[k]] - m.nodeX[i]) * (m.nodeY[j] - m.nodeY[i]);
                ASSERT_GT(cross, 0) << "node " << i;
            }
        }
    }
}

}  // namespace

// The second mesh has enough nodes, elements and faces that the build splits
// each of its loops into parts on several threads.
TEST(Topology, GeneratedMeshProperties) {
    checkGeneratedMesh(50, 40);
    checkGeneratedMesh(300, 220);
}

TEST(Topology, TiedStarAnglesFollowTheModelsGathering) {
    // Nodes 3 and 4 coincide, so the faces 0-3 and 0-4 point the same way from
    // node 0 and their order comes from how the star was gathered.
    nxMesh m;
    // Faces 0-3 and 0-4 both have their midpoint at (0.5, 0.5), which gives equal keys at node 0
    // and makes the build gather the stars a second time.
    fixtures::setInputs(m, {0, 2, 0, 1, 1, 3}, {0, 0, 2, 1, 1, 1}, {0, 0, 0, 0, 0, 0},
                        {{0, 1, 3}, {4, 2, 0}, {1, 5, 3}, {5, 2, 4}});
    try {
        m.buildMesh();
    } catch (const KestException&) {
        FAIL() << "degenerate but finite geometry must build";
    }
    // sortedOrder sorts its argument in place, so it gets a copy and the mesh stays as built.
    ints entries = m.face2node;
    const ints order = sortedOrder(entries);
    for (int32_t i = 0; i < m.nNodes; ++i) {
        const int32_t off = m.nodeStars().nodeFaceOffset[i], n = m.nodeStars().nodeFaceCount[i];
        ints star;
        std::vector<double> keys;
        for (int32_t k = off; k < off + n; ++k) {
            // Positions 2f and 2f + 1 belong to face f. Sorting by node number groups the entries
            // by node, so the star offsets fit this order too.
            const int32_t f = order[k] / 2;
            star.push_back(f);
            // The arithmetic repeats the build's, rounded factor included, so that the same keys
            // tie. A face at 45 degrees gives w = 315 and key -315; one due east gives 0 and sorts
            // last.
            double w =
                0 - std::atan2(m.faceGeometry().faceMidY[f] - m.nodeY[i], m.faceGeometry().faceMidX[f] - m.nodeX[i]) *
                        57.29578;
            if (w < 0) w += 360;
            keys.push_back(-w);
        }
        if (n > 0) sortWithCompanion(keys.data(), star.data(), 0, n - 1);
        EXPECT_EQ(starRun(m, m.nodeStars().node2face, i), star) << "node " << i;
    }
}

TEST(Topology, UnusedNodesAndEmptyMeshes) {
    nxMesh m = fixtures::twoTriangleSquare();
    // The node count and the three node arrays must grow together, or the build rejects the mesh.
    // The new node belongs to no element.
    m.nNodes = 5;
    m.nodeX.push_back(7);
    m.nodeY.push_back(7);
    m.nodeCode.push_back(0);
    m.buildMesh();
    EXPECT_EQ(m.nFaces, 5);
    EXPECT_EQ(m.nodeStars().nodeFaceCount[4], 0);
    EXPECT_EQ(m.nodeStars().nodeArea[4], 0);

    // Keeps its four nodes but has no elements: the build succeeds, and the star counts still have
    // one entry per node.
    nxMesh empty = fixtures::twoTriangleSquare();
    empty.nElems = 0;
    empty.elemNodeCount.clear();
    empty.elem2node.clear();
    ASSERT_EQ(empty.buildMesh(), 0);
    EXPECT_TRUE(empty.isBuilt);
    EXPECT_EQ(empty.nFaces, 0);
    EXPECT_TRUE(empty.face2node.empty());
    EXPECT_TRUE(empty.hasVoronoiPoints);
    EXPECT_EQ(empty.nodeStars().nodeFaceCount, (ints{0, 0, 0, 0}));

    nxMesh nothing;
    EXPECT_EQ(nothing.buildMesh(), 0);
}

TEST(BuildMesh, RejectsBadMeshes) {
    struct badCase {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*spoil)(nxMesh&);
        const char* messagePart;
    };
    const badCase cases[] = {
        {"node number -1", [](nxMesh& m) { m.elem2node[1] = -1; }, "refers to node -1, outside 0..3"},
        {"node number nNodes", [](nxMesh& m) { m.elem2node[4] = 4; }, "element 1 refers to node 4"},
        {"element of two nodes",
         [](nxMesh& m) {
             // The counts still add up to the six listed nodes, so only the check for too few
             // nodes per element can fire.
             m.elemNodeCount = {2, 4};
             m.elem2node = {0, 1, 1, 3, 2, 0};
         },
         "element 0 has 2 nodes"},
        {"counts not matching the node list", [](nxMesh& m) { m.elem2node.push_back(0); }, "add up to 6"},
        {"too few node counts", [](nxMesh& m) { m.nElems = 3; }, "3 elements, but 2 node counts"},
        {"short coordinates", [](nxMesh& m) { m.nodeY.pop_back(); }, "3 y coordinates"},
        {"short codes", [](nxMesh& m) { m.nodeCode.pop_back(); }, "3 node codes"},
        {"no nodes",
         [](nxMesh& m) {
             m.nNodes = 0;
             m.nodeX.clear();
             m.nodeY.clear();
             m.nodeCode.clear();
         },
         "elements but no nodes"},
        {"negative element count", [](nxMesh& m) { m.nElems = -1; }, "number of elements is negative"},
        {"negative node count", [](nxMesh& m) { m.nNodes = -2; }, "number of nodes is negative"},
        {"Voronoi points for too few elements",
         [](nxMesh& m) {
             m.hasVoronoiPoints = true;
             m.elemVoronoiX = {0.3};
             m.elemVoronoiY = {0.3};
         },
         "Voronoi points are given for 1 elements"},
        {"boundary face between two equal corner nodes",
         [](nxMesh& m) {
             // Two equal codes are passed on to the face, and -102 is neither 1 nor 2, so the
             // corner rule does not replace it. The negative code then fails the range check.
             m.nodeCode = {-102, -102, 99, 99};
         },
         "gets the code -102"},
        {"open code above 98",
         [](nxMesh& m) {
             m.nodeCode = {150, 150, 99, 99};
         },
         "gets the code 150"},
    };
    for (const badCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils a fresh mesh, so no change carries over to the next one.
        nxMesh m = fixtures::twoTriangleSquare();
        c.spoil(m);
        try {
            m.buildMesh();
            ADD_FAILURE() << "no exception";
        } catch (const KestException& ex) {
            EXPECT_NE(ex.message.find(c.messagePart), std::string::npos) << ex.message;
        }
        // A failed build must leave the mesh marked as not built.
        EXPECT_FALSE(m.isBuilt);
    }
}
