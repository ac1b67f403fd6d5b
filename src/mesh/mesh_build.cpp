#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mesh/build_parallel.h"
#include "mesh/geometry.h"
#include "mesh/mesh.h"
#include "mesh/topology.h"
#include "support/kest_exception.h"
#include "support/strings.h"
#include "support/utm.h"

namespace nexolt {

namespace {

// Rejects inputs the build would read out of bounds or misread, before
// anything is derived, so a bad mesh leaves the record as it was.
void checkInputs(const nxMesh& m) {
    if (m.nNodes < 0)
        throw KestException("buildMesh: the number of nodes is negative (" + num2str(m.nNodes) + ").",
                            errorKind::damagedFile);
    if (m.nElems < 0)
        throw KestException("buildMesh: the number of elements is negative (" + num2str(m.nElems) + ").",
                            errorKind::damagedFile);
    const size_t nNodes = static_cast<size_t>(m.nNodes);
    if (m.nodeX.size() != nNodes || m.nodeY.size() != nNodes || m.nodeCode.size() != nNodes)
        throw KestException("buildMesh: the mesh has " + num2str(m.nNodes) + " nodes, but " +
                                num2str(static_cast<int64_t>(m.nodeX.size())) + " x, " +
                                num2str(static_cast<int64_t>(m.nodeY.size())) + " y coordinates and " +
                                num2str(static_cast<int64_t>(m.nodeCode.size())) + " node codes.",
                            errorKind::damagedFile);
    if (m.nElems == 0) return;
    if (m.nNodes < 1) throw KestException("buildMesh: the mesh has elements but no nodes.", errorKind::damagedFile);
    if (m.elemNodeCount.size() != static_cast<size_t>(m.nElems))
        throw KestException("buildMesh: the mesh has " + num2str(m.nElems) + " elements, but " +
                                num2str(static_cast<int64_t>(m.elemNodeCount.size())) + " node counts.",
                            errorKind::damagedFile);
    // Face pairs are indexed 2f + 1 in 32 bits, so the sides must stay well below that.
    constexpr int64_t maxSides = std::numeric_limits<int32_t>::max() / 2;
    int64_t nSides = 0;
    for (int32_t e = 0; e < m.nElems; ++e) {
        if (m.elemNodeCount[e] < 3)
            throw KestException("buildMesh: element " + num2str(e) + " has " + num2str(m.elemNodeCount[e]) +
                                    " nodes; an element needs at least 3.",
                                errorKind::damagedFile);
        nSides += m.elemNodeCount[e];
        if (nSides > maxSides)
            throw KestException("buildMesh: the elements have too many sides in all.", errorKind::damagedFile);
    }
    if (nSides != static_cast<int64_t>(m.elem2node.size()))
        throw KestException("buildMesh: the node counts of the elements add up to " + num2str(nSides) +
                                ", but the element node list has " + num2str(static_cast<int64_t>(m.elem2node.size())) +
                                " entries.",
                            errorKind::damagedFile);
    int64_t off = 0;
    for (int32_t e = 0; e < m.nElems; ++e) {
        for (int32_t k = 0; k < m.elemNodeCount[e]; ++k) {
            const int32_t node = m.elem2node[off + k];
            if (node < 0 || node >= m.nNodes)
                throw KestException("buildMesh: element " + num2str(e) + " refers to node " + num2str(node) +
                                        ", outside 0.." + num2str(m.nNodes - 1) + ".",
                                    errorKind::damagedFile);
        }
        off += m.elemNodeCount[e];
    }
    if (m.hasVoronoiPoints &&
        (m.elemVoronoiX.size() != static_cast<size_t>(m.nElems) || m.elemVoronoiY.size() != m.elemVoronoiX.size()))
        throw KestException("buildMesh: Voronoi points are given for " +
                                num2str(static_cast<int64_t>(m.elemVoronoiX.size())) + " elements, but the mesh has " +
                                num2str(m.nElems) + ".",
                            errorKind::damagedFile);
}

std::string nodeList(const nxMesh& m, int64_t off, int32_t n) {
    std::string text;
    for (int32_t k = 0; k < n; ++k) text += (k ? ", " : "") + num2str(m.elem2node[size_t(off + k)]);
    return text;
}

// An element whose nodes lie on one line (or coincide) has no area: its centre,
// Voronoi point and face normals are undefined. The area is compared with the
// rounding error of the shoelace sum, so only an area indistinguishable from 0 counts.
void checkElementArea(const nxMesh& m, int32_t e, int64_t off) {
    const int32_t n = m.elemNodeCount[e];
    double sum = 0, magnitude = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t a = m.elem2node[size_t(off + k)], b = m.elem2node[size_t(off + (k + 1) % n)];
        const double term = (m.nodeX[a] + m.nodeX[b]) * (m.nodeY[a] - m.nodeY[b]);
        sum += term;
        magnitude += std::fabs(term);
    }
    const double roundingBound = 4.0 * (n + 3) * std::numeric_limits<double>::epsilon() * magnitude;
    // Non-finite coordinates are left to the stages that meet them.
    if (std::isfinite(sum) && !(std::fabs(sum) > roundingBound))
        throw KestException("buildMesh: element " + num2str(e) + " (nodes " + nodeList(m, off, n) + ") has zero area.",
                            errorKind::outOfRange);
}

// Elements in parallel; the first element without area is reported.
void checkElementAreas(const nxMesh& m, const std::vector<int64_t>& offset) {
    forEachRange(m.buildThreads, m.nElems, [&](int64_t begin, int64_t end) {
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e) checkElementArea(m, e, offset[size_t(e)]);
    });
}

// Two elements on the same nodes (in any order) would make each other's
// neighbours across every face; the build would then fail far from the cause.
// Elements are grouped by their lowest node, and within a group compared by
// their sorted nodes.
void checkDuplicateElements(const nxMesh& m, const std::vector<int64_t>& offset) {
    std::vector<int32_t> sorted = copyOf(m.buildThreads, m.elem2node);
    forEachRange(m.buildThreads, m.nElems, [&](int64_t begin, int64_t end) {
        for (int64_t e = begin; e < end; ++e)
            std::sort(sorted.begin() + offset[size_t(e)], sorted.begin() + offset[size_t(e) + 1]);
    });
    std::vector<int32_t> groupStart;
    sizeFilled(m.buildThreads, groupStart, size_t(m.nNodes) + 1);
    for (int32_t e = 0; e < m.nElems; ++e) ++groupStart[size_t(sorted[size_t(offset[size_t(e)])]) + 1];
    for (size_t i = 1; i < groupStart.size(); ++i) groupStart[i] += groupStart[i - 1];
    std::vector<int32_t> byLowest;
    sizeFilled(m.buildThreads, byLowest, size_t(m.nElems));
    std::vector<int32_t> fill(groupStart.begin(), groupStart.end() - 1);
    for (int32_t e = 0; e < m.nElems; ++e) byLowest[size_t(fill[size_t(sorted[size_t(offset[size_t(e)])])]++)] = e;

    auto nodesOf = [&](int32_t e) {
        return std::pair(sorted.begin() + offset[size_t(e)], sorted.begin() + offset[size_t(e) + 1]);
    };
    auto before = [&](int32_t a, int32_t b) {
        const auto [a0, a1] = nodesOf(a);
        const auto [b0, b1] = nodesOf(b);
        if (a1 - a0 != b1 - b0) return a1 - a0 < b1 - b0;
        const auto mismatch = std::mismatch(a0, a1, b0);
        if (mismatch.first != a1) return *mismatch.first < *mismatch.second;
        return a < b;
    };
    // Groups in parallel; the duplicate in the lowest group is reported.
    forEachRange(m.buildThreads, m.nNodes, [&](int64_t begin, int64_t end) {
        for (int32_t node = int32_t(begin); node < int32_t(end); ++node) {
            const auto first = byLowest.begin() + groupStart[size_t(node)];
            const auto last = byLowest.begin() + groupStart[size_t(node) + 1];
            if (last - first < 2) continue;
            std::sort(first, last, before);
            for (auto it = first; it + 1 != last; ++it) {
                const auto [a0, a1] = nodesOf(*it);
                const auto [b0, b1] = nodesOf(*(it + 1));
                if (a1 - a0 == b1 - b0 && std::equal(a0, a1, b0))
                    throw KestException("buildMesh: elements " + num2str(*it) + " and " + num2str(*(it + 1)) +
                                            " have the same nodes (" +
                                            nodeList(m, offset[size_t(*it)], m.elemNodeCount[*it]) + ").",
                                        errorKind::outOfRange);
            }
        }
    });
}

// The checks of the elements themselves, before the record is touched.
void checkElements(const nxMesh& m) {
    if (m.nElems <= 0) return;
    std::vector<int64_t> offset;
    sizeFilled(m.buildThreads, offset, size_t(m.nElems) + 1);
    for (int32_t e = 0; e < m.nElems; ++e) offset[size_t(e) + 1] = offset[size_t(e)] + m.elemNodeCount[e];
    checkElementAreas(m, offset);
    checkDuplicateElements(m, offset);
}

// Where each element's nodes start in elem2node.
void numberElementNodes(nxMesh& m) {
    sizeFilled(m.buildThreads, m.elemNodeOffset, m.nElems);
    for (int32_t e = 1; e < m.nElems; ++e) m.elemNodeOffset[e] = m.elemNodeOffset[e - 1] + m.elemNodeCount[e - 1];
}

void measureExtent(nxMesh& m) {
    m.xMin = m.xMax = m.yMin = m.yMax = m.meanX = m.meanY = 0;
    if (m.nNodes <= 0) return;
    m.xMin = m.xMax = m.nodeX[0];
    m.yMin = m.yMax = m.nodeY[0];
    double sumX = 0, sumY = 0;
    for (int32_t i = 0; i < m.nNodes; ++i) {
        if (m.nodeX[i] < m.xMin) m.xMin = m.nodeX[i];
        if (m.nodeX[i] > m.xMax) m.xMax = m.nodeX[i];
        if (m.nodeY[i] < m.yMin) m.yMin = m.nodeY[i];
        if (m.nodeY[i] > m.yMax) m.yMax = m.nodeY[i];
        sumX += m.nodeX[i];
        sumY += m.nodeY[i];
    }
    m.meanX = sumX / m.nNodes;
    m.meanY = sumY / m.nNodes;
}

// The zone of a longitude/latitude mesh's metric tables, one for the whole mesh.
void chooseZone(nxMesh& m) { m.utmZone = m.isLonLat ? meshUtmZone(m.nodeX.data(), m.nodeY.data(), m.nNodes) : 32; }

// A mesh without elements: every derived table empty; the node stars (built
// on first use) keep one empty star per node.
void buildWithoutElements(nxMesh& m) {
    m.nFaces = m.nInnerFaces = m.nBndFaces = m.nBnds = m.nElemFaces = m.nNodeFaces = 0;
    m.typicalLength = m.totalArea = m.areaCentreX = m.areaCentreY = 0;
    for (auto* v : {&m.faceCode, &m.face2node, &m.face2elem, &m.elem2face, &m.bndCode, &m.bndFaceCount, &m.bndFirstFace,
                    &m.bndFace2elem, &m.elemNInnerFaces, &m.elemNOpenFaces})
        v->clear();
    for (auto* v : {&m.elemVoronoiX, &m.elemVoronoiY, &m.elemCentreX, &m.elemCentreY, &m.elemArea}) v->clear();
    m.hasVoronoiPoints = true;
    m.voronoiDerived = false;
}

// Centre (mean of the nodes) and area (of the projected corners) of one element.
void elementGeometry(nxMesh& m, int32_t e, const std::vector<double>& px, const std::vector<double>& py,
                     std::vector<double>& cornerX, std::vector<double>& cornerY) {
    const int32_t off = m.elemNodeOffset[e], n = m.elemNodeCount[e];
    cornerX.resize(n);
    cornerY.resize(n);
    double cx = 0, cy = 0;
    bool acrossSeam = false;
    const double firstX = m.nodeX[m.elem2node[off]];
    for (int32_t k = 0; k < n; ++k) {
        const int32_t node = m.elem2node[off + k];
        // The corners of a lon/lat element across 180 degrees as one run.
        const double x = m.isLonLat ? unwrapLongitude(m.nodeX[node], firstX) : m.nodeX[node];
        acrossSeam = acrossSeam || x != m.nodeX[node];
        cx += x;
        cy += m.nodeY[node];
        cornerX[k] = px[node];
        cornerY[k] = py[node];
    }
    cx /= n;
    cy /= n;
    if (acrossSeam) cx = longitudeFrom(cx, m.xMin);
    m.elemCentreX[e] = cx;
    m.elemCentreY[e] = cy;
    m.elemArea[e] = polygonArea(cornerX.data(), cornerY.data(), n);
}

// Element geometry, then the mesh totals summed in element order. A lon/lat
// mesh's areas come from its nodes projected for the purpose; the derived
// tables that need them again project them again.
void buildElementGeometry(nxMesh& m) {
    std::vector<double> utmX, utmY;
    if (m.isLonLat) projectPoints(m.buildThreads, m.nodeX, m.nodeY, m.utmZone, utmX, utmY);
    const std::vector<double>& px = m.isLonLat ? utmX : m.nodeX;
    const std::vector<double>& py = m.isLonLat ? utmY : m.nodeY;
    sizeZeroedAll(m.buildThreads, size_t(m.nElems), m.elemCentreX, m.elemCentreY, m.elemArea);
    forEachRange(m.buildThreads, m.nElems, [&](int64_t begin, int64_t end) {
        std::vector<double> cornerX, cornerY;
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e) elementGeometry(m, e, px, py, cornerX, cornerY);
    });
    double areaSum = 0, centreXSum = 0, centreYSum = 0;
    for (int32_t e = 0; e < m.nElems; ++e) {
        const double area = m.elemArea[e];
        areaSum += area;
        centreXSum += m.elemCentreX[e] * area;
        centreYSum += m.elemCentreY[e] * area;
    }
    m.typicalLength = std::sqrt(areaSum / m.nElems);
    m.totalArea = areaSum;
    m.areaCentreX = centreXSum / m.totalArea;
    m.areaCentreY = centreYSum / m.totalArea;
}

}  // namespace

int32_t nxMesh::buildMesh(int32_t threads) {
    buildThreads = threads > 0 ? threads : availableCores();
    checkInputs(*this);
    checkElements(*this);
    isBuilt = false;
    caches = meshCaches{};  // what an earlier build derived describes another mesh
    numberElementNodes(*this);
    isLonLat = toUpper(projection).find("LONLAT") != std::string::npos;
    measureExtent(*this);
    chooseZone(*this);
    if (nElems <= 0) {
        buildWithoutElements(*this);
        isBuilt = true;
        return 0;
    }
    buildElementGeometry(*this);
    buildFaces(*this);
    buildVoronoi(*this);
    checkFaceNormals(*this);
    buildBoundaries(*this);
    nNodeFaces = 2 * nFaces;
    isBuilt = true;
    return 0;
}

}  // namespace nexolt
