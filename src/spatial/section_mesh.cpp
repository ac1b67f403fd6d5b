/*
 * Turns a cut through a layered mesh into a vertical mesh of quadrilaterals. The pieces are
 * checked and copied to the host first, then laid out as columns between `count` + 1 vertical node
 * lines. Neighbouring columns share the nodes of the line between them, and the result becomes the
 * horizontal mesh of a target with a single layer.
 */
#include "spatial/section_mesh.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

// `count` must be at least 1, because the first and last node lines read pieces 0 and `count` - 1
// unconditionally; copySectionPieces enforces this for sectionToLayeredMesh.
nxMesh buildSectionMesh(const nxMesh3D& src, const int32_t* elems, const double* dists, int32_t count) {
    if (src.layerType != 0) throw KestException("ise2VMesh: Not implemented.", errorKind::unsupportedFormat);
    const int32_t layers = src.nLayers;
    const int32_t nElems = src.mesh.nElems;
    if (layers < 1 || src.dz.size() < size_t(layers) || src.layerCentreDepth.size() < size_t(layers) ||
        src.bottomLayer.size() < size_t(nElems))
        throw KestException("ise2VMesh: the handle has no layered mesh to cut.", errorKind::handleMisuse);
    const int32_t p = count;

    // A piece of zero length (a section through a mesh node crosses several faces at one
    // point) would give cells of zero width, which no mesh build accepts; like a piece
    // outside the mesh it becomes a column without layers.
    const auto hasCells = [&](int32_t piece) {
        const int32_t e = elems[piece];
        const double start = piece == 0 ? 0.0 : dists[piece - 1];
        return e >= 0 && e < nElems && dists[piece] > start;
    };
    // Returning `layers` for a piece without cells lets the neighbour win the minimum in `lowest`
    // and leaves the cell loop below with nothing to do.
    const auto bottom = [&](int32_t piece) { return hasCells(piece) ? src.bottomLayer[elems[piece]] : layers; };
    // Interface j is the underside of layer j, so layer 0 is the deepest and interface `layers` is
    // the top.
    const auto height = [&](int32_t j) {
        return j < layers ? -(src.layerCentreDepth[j] + src.dz[j] / 2) : -src.topDepth;
    };
    const auto lowest = [&](int32_t line) {
        if (line == 0) return bottom(0);
        if (line == p) return bottom(p - 1);
        return std::min(bottom(line - 1), bottom(line));
    };

    nxMesh m;
    // Node number of (line, interface), -1 where there is none.
    const size_t stride = size_t(layers) + 1;
    std::vector<int32_t> nodeIndexTable((size_t(p) + 1) * stride, -1);
    for (int32_t i = 0; i <= p; ++i) {
        const int32_t low = std::max(lowest(i), 0);
        const double x = i == 0 ? 0.0 : dists[i - 1];
        for (int32_t j = low; j <= layers; ++j) {
            nodeIndexTable[size_t(i) * stride + j] = static_cast<int32_t>(m.nodeX.size());
            m.nodeX.push_back(x);
            m.nodeY.push_back(height(j));
            m.nodeCode.push_back(i == 0 || i == p || j == low || j == layers ? 99 : 0);
        }
    }
    for (int32_t i = 0; i < p; ++i) {
        if (!hasCells(i)) continue;
        for (int32_t l = std::max(bottom(i), 0); l < layers; ++l) {
            const int32_t a = nodeIndexTable[size_t(i) * stride + l];
            const int32_t b = nodeIndexTable[size_t(i + 1) * stride + l];
            m.elemNodeCount.push_back(4);
            // Nodes of one line are numbered upwards without gaps, so + 1 is the interface above
            // and the corners run counter-clockwise. In the example above, the only cell of piece
            // 0 is {0, 4, 5, 1}.
            m.elem2node.insert(m.elem2node.end(), {a, b, b + 1, a + 1});
            m.nodeCode[a] = 99;
            m.nodeCode[b] = 99;
        }
    }
    m.nNodes = static_cast<int32_t>(m.nodeX.size());
    m.nElems = static_cast<int32_t>(m.elemNodeCount.size());
    m.buildMesh(src.mesh.buildThreads);
    return m;
}

void copySectionPieces(const sectionCut& cut, int32_t count, int32_t* elemsOut, double* distsOut,
                       const char* exportName) {
    const std::string name(exportName);
    if (!cut)
        throw KestException(name + ": this handle has no section; call sectionIntersecInit first.",
                            errorKind::handleMisuse);
    const size_t stored = cut->elems.size();
    if (count < 1)
        throw KestException(name + ": the number of section pieces must be at least 1, not " + num2str(count) + ".",
                            errorKind::outOfRange);
    // The test for counts below 1 has to come first, since a negative count would turn into a huge
    // size_t here.
    if (size_t(count) > stored)
        throw KestException(name + ": " + num2str(count) + " section pieces requested, but the last section has " +
                                num2str(static_cast<int32_t>(stored)) + ".",
                            errorKind::outOfRange);
    std::copy_n(cut->elems.begin(), count, elemsOut);
    std::copy_n(cut->dists.begin(), count, distsOut);
}

void sectionToLayeredMesh(const nxMesh3D& src, const sectionCut& cut, int32_t count, int32_t* elemsOut,
                          double* distsOut, nxMesh3D& target) {
    // Must precede the build: it rejects an empty cut before `cut` is dereferenced. The host
    // arrays are therefore already filled if the build throws.
    copySectionPieces(cut, count, elemsOut, distsOut, "ise2VMesh");
    target.mesh = buildSectionMesh(src, cut->elems.data(), cut->dists.data(), count);
    target.elemBathy.assign(size_t(target.mesh.nElems), 1.0);
    target.nLayers = 1;
    target.dz = {1.0};
    target.enol.clear();
    target.buildLayers();
}

}  // namespace nexolt
