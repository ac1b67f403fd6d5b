#include <cmath>
#include <limits>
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
    if (m.nNodes < 0) throw KestException("buildMesh: the number of nodes is negative (" + num2str(m.nNodes) + ").");
    if (m.nElems < 0)
        throw KestException("buildMesh: the number of elements is negative (" + num2str(m.nElems) + ").");
    const size_t nNodes = static_cast<size_t>(m.nNodes);
    if (m.nodeX.size() != nNodes || m.nodeY.size() != nNodes || m.nodeCode.size() != nNodes)
        throw KestException("buildMesh: the mesh has " + num2str(m.nNodes) + " nodes, but " +
                            num2str(static_cast<int64_t>(m.nodeX.size())) + " x, " +
                            num2str(static_cast<int64_t>(m.nodeY.size())) + " y coordinates and " +
                            num2str(static_cast<int64_t>(m.nodeCode.size())) + " node codes.");
    if (m.nElems == 0) return;
    if (m.nNodes < 1) throw KestException("buildMesh: the mesh has elements but no nodes.");
    if (m.elemNodeCount.size() != static_cast<size_t>(m.nElems))
        throw KestException("buildMesh: the mesh has " + num2str(m.nElems) + " elements, but " +
                            num2str(static_cast<int64_t>(m.elemNodeCount.size())) + " node counts.");
    // Face pairs are indexed 2f + 1 in 32 bits, so the sides must stay well below that.
    constexpr int64_t maxSides = std::numeric_limits<int32_t>::max() / 2;
    int64_t nSides = 0;
    for (int32_t e = 0; e < m.nElems; ++e) {
        if (m.elemNodeCount[e] < 3)
            throw KestException("buildMesh: element " + num2str(e) + " has " + num2str(m.elemNodeCount[e]) +
                                " nodes; an element needs at least 3.");
        nSides += m.elemNodeCount[e];
        if (nSides > maxSides) throw KestException("buildMesh: the elements have too many sides in all.");
    }
    if (nSides != static_cast<int64_t>(m.elem2node.size()))
        throw KestException("buildMesh: the node counts of the elements add up to " + num2str(nSides) +
                            ", but the element node list has " +
                            num2str(static_cast<int64_t>(m.elem2node.size())) + " entries.");
    int64_t off = 0;
    for (int32_t e = 0; e < m.nElems; ++e) {
        for (int32_t k = 0; k < m.elemNodeCount[e]; ++k) {
            const int32_t node = m.elem2node[off + k];
            if (node < 0 || node >= m.nNodes)
                throw KestException("buildMesh: element " + num2str(e) + " refers to node " + num2str(node) +
                                    ", outside 0.." + num2str(m.nNodes - 1) + ".");
        }
        off += m.elemNodeCount[e];
    }
    if (m.hasVoronoiPoints &&
        (m.elemVoronoiX.size() != static_cast<size_t>(m.nElems) || m.elemVoronoiY.size() != m.elemVoronoiX.size()))
        throw KestException("buildMesh: Voronoi points are given for " +
                            num2str(static_cast<int64_t>(m.elemVoronoiX.size())) + " elements, but the mesh has " +
                            num2str(m.nElems) + ".");
}

}  // namespace

int32_t nxMesh::buildMesh() {
    checkInputs(*this);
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
