#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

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
    if (m.nNodes < 0) throw KestException("buildMesh: the number of nodes is negative (" + num2str(m.nNodes) + ").",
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
    if (m.nNodes < 1) throw KestException("buildMesh: the mesh has elements but no nodes.",
                                          errorKind::damagedFile);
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
                                " nodes; an element needs at least 3.", errorKind::damagedFile);
        nSides += m.elemNodeCount[e];
        if (nSides > maxSides) throw KestException("buildMesh: the elements have too many sides in all.",
                                                   errorKind::damagedFile);
    }
    if (nSides != static_cast<int64_t>(m.elem2node.size()))
        throw KestException("buildMesh: the node counts of the elements add up to " + num2str(nSides) +
                            ", but the element node list has " +
                            num2str(static_cast<int64_t>(m.elem2node.size())) + " entries.",
                            errorKind::damagedFile);
    int64_t off = 0;
    for (int32_t e = 0; e < m.nElems; ++e) {
        for (int32_t k = 0; k < m.elemNodeCount[e]; ++k) {
            const int32_t node = m.elem2node[off + k];
            if (node < 0 || node >= m.nNodes)
                throw KestException("buildMesh: element " + num2str(e) + " refers to node " + num2str(node) +
                                    ", outside 0.." + num2str(m.nNodes - 1) + ".", errorKind::damagedFile);
        }
        off += m.elemNodeCount[e];
    }
    if (m.hasVoronoiPoints &&
        (m.elemVoronoiX.size() != static_cast<size_t>(m.nElems) || m.elemVoronoiY.size() != m.elemVoronoiX.size()))
        throw KestException("buildMesh: Voronoi points are given for " +
                            num2str(static_cast<int64_t>(m.elemVoronoiX.size())) + " elements, but the mesh has " +
                            num2str(m.nElems) + ".", errorKind::damagedFile);
}

std::string nodeList(const nxMesh& m, int64_t off, int32_t n) {
    std::string text;
    for (int32_t k = 0; k < n; ++k) text += (k ? ", " : "") + num2str(m.elem2node[size_t(off + k)]);
    return text;
}

// An element whose nodes lie on one line (or coincide) has no area: its centre,
// Voronoi point and face normals are undefined. The area is compared with the
// rounding error of the shoelace sum, so only an area indistinguishable from 0 counts.
void checkElementAreas(const nxMesh& m) {
    int64_t off = 0;
    for (int32_t e = 0; e < m.nElems; ++e) {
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
            throw KestException("buildMesh: element " + num2str(e) + " (nodes " + nodeList(m, off, n) +
                                    ") has zero area.",
                                errorKind::outOfRange);
        off += n;
    }
}

// Two elements on the same nodes (in any order) would make each other's
// neighbours across every face; the build would then fail far from the cause.
// Elements are grouped by their lowest node, and within a group compared by
// their sorted nodes.
void checkDuplicateElements(const nxMesh& m) {
    std::vector<int64_t> offset(size_t(m.nElems) + 1, 0);
    for (int32_t e = 0; e < m.nElems; ++e) offset[size_t(e) + 1] = offset[size_t(e)] + m.elemNodeCount[e];
    std::vector<int32_t> sorted(m.elem2node.begin(), m.elem2node.end());
    std::vector<int32_t> groupStart(size_t(m.nNodes) + 1, 0);
    for (int32_t e = 0; e < m.nElems; ++e) {
        auto first = sorted.begin() + offset[size_t(e)], last = sorted.begin() + offset[size_t(e) + 1];
        std::sort(first, last);
        ++groupStart[size_t(*first) + 1];
    }
    for (size_t i = 1; i < groupStart.size(); ++i) groupStart[i] += groupStart[i - 1];
    std::vector<int32_t> byLowest(size_t(m.nElems));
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
    for (int32_t node = 0; node < m.nNodes; ++node) {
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
}

}  // namespace

int32_t nxMesh::buildMesh() {
    checkInputs(*this);
    if (nElems > 0) {
        checkElementAreas(*this);
        checkDuplicateElements(*this);
    }
    isBuilt = false;

    elemNodeOffset.assign(nElems, 0);
    for (int32_t e = 1; e < nElems; ++e) elemNodeOffset[e] = elemNodeOffset[e - 1] + elemNodeCount[e - 1];

    isLonLat = toUpper(projection).find("LONLAT") != std::string::npos;

    xMin = xMax = yMin = yMax = meanX = meanY = 0;
    if (nNodes > 0) {
        xMin = xMax = nodeX[0];
        yMin = yMax = nodeY[0];
        double sumX = 0, sumY = 0;
        for (int32_t i = 0; i < nNodes; ++i) {
            if (nodeX[i] < xMin) xMin = nodeX[i];
            if (nodeX[i] > xMax) xMax = nodeX[i];
            if (nodeY[i] < yMin) yMin = nodeY[i];
            if (nodeY[i] > yMax) yMax = nodeY[i];
            sumX += nodeX[i];
            sumY += nodeY[i];
        }
        meanX = sumX / nNodes;
        meanY = sumY / nNodes;
    }

    if (isLonLat) {
        // One zone for the whole mesh, that of its mean position.
        utmZone = meshUtmZone(nodeX.data(), nodeY.data(), nNodes);
        nodeXUtm.assign(nNodes, 0.0);
        nodeYUtm.assign(nNodes, 0.0);
        for (int32_t i = 0; i < nNodes; ++i) lonLat2utmInZone(nodeX[i], nodeY[i], utmZone, nodeXUtm[i], nodeYUtm[i]);
    } else {
        utmZone = 32;
        nodeXUtm.clear();
        nodeYUtm.clear();
    }

    if (nElems <= 0) {
        nFaces = nInnerFaces = nBndFaces = nBnds = nElemFaces = nNodeFaces = 0;
        typicalLength = totalArea = areaCentreX = areaCentreY = 0;
        for (auto* v : {&faceCode, &face2node, &face2elem, &elem2face, &elem2elem, &bndCode, &bndFaceCount,
                        &bndFirstFace, &bndFace2elem, &node2node, &node2face, &node2elem, &elemNInnerFaces,
                        &elemNOpenFaces})
            v->clear();
        for (auto* v : {&elemVoronoiX, &elemVoronoiY, &elemCentreX, &elemCentreY, &elemNodeX, &elemNodeY, &elemArea,
                        &elemAreaInv, &faceCentreDist, &faceCentreDistInv, &faceCentreDx, &faceCentreDy,
                        &faceNormalX, &faceNormalY, &faceSideDist, &faceLength, &faceMidX, &faceMidY,
                        &elemFaceDist, &faceDx, &faceDy, &faceAngleDeviation})
            v->clear();
        elemFaceSign.clear();
        // Per-node arrays keep their length: every node has an empty star.
        nodeFaceCount.assign(nNodes, 0);
        nodeFaceOffset.assign(nNodes, 0);
        nodeArea.assign(nNodes, 0.0);
        hasVoronoiPoints = true;
        buildVoronoi(*this);
        isBuilt = true;
        return 0;
    }

    const size_t nSides = elem2node.size();
    elemNodeX.resize(nSides);
    elemNodeY.resize(nSides);
    elemCentreX.resize(nElems);
    elemCentreY.resize(nElems);
    elemArea.resize(nElems);
    elemAreaInv.resize(nElems);
    const std::vector<double>& px = projX();
    const std::vector<double>& py = projY();
    std::vector<double> cornerX, cornerY;
    double areaSum = 0, centreXSum = 0, centreYSum = 0;
    for (int32_t e = 0; e < nElems; ++e) {
        const int32_t off = elemNodeOffset[e], n = elemNodeCount[e];
        cornerX.resize(n);
        cornerY.resize(n);
        double cx = 0, cy = 0;
        bool acrossSeam = false;
        const double firstX = nodeX[elem2node[off]];
        for (int32_t k = 0; k < n; ++k) {
            const int32_t node = elem2node[off + k];
            elemNodeX[off + k] = nodeX[node];
            elemNodeY[off + k] = nodeY[node];
            // The corners of a lon/lat element across 180 degrees as one run.
            const double x = isLonLat ? unwrapLongitude(nodeX[node], firstX) : nodeX[node];
            acrossSeam = acrossSeam || x != nodeX[node];
            cx += x;
            cy += nodeY[node];
            cornerX[k] = px[node];
            cornerY[k] = py[node];
        }
        cx /= n;
        cy /= n;
        if (acrossSeam) cx = longitudeFrom(cx, xMin);
        elemCentreX[e] = cx;
        elemCentreY[e] = cy;
        const double area = polygonArea(cornerX.data(), cornerY.data(), n);
        elemArea[e] = area;
        elemAreaInv[e] = 1.0 / area;
        areaSum += area;
        centreXSum += cx * area;
        centreYSum += cy * area;
    }
    typicalLength = std::sqrt(areaSum / nElems);
    totalArea = areaSum;
    areaCentreX = centreXSum / totalArea;
    areaCentreY = centreYSum / totalArea;

    buildFaces(*this);
    buildVoronoi(*this);
    buildFaceGeometry(*this);
    buildBoundaries(*this);
    buildCentreDistances(*this);
    buildNodeStars(*this);
    buildNodeAreas(*this);

    isBuilt = true;
    return 0;
}

}  // namespace nexolt
