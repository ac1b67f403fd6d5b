/*
 * Decodes the mesh block of a result file into an nxMesh, widening its float32 coordinates to
 * doubles. The fields are taken strictly in stored order: both counts, node x, y and codes, nodes
 * per element, the node lists, then the Voronoi points in versions above 6. Sizes are compared
 * with the bytes left before the arrays are allocated. fillMeshFromBlock only fills arrays, and
 * parseMeshBlock then has buildMesh work on them.
 */
#include "result/mesh_block.h"

#include <limits>

#include "mesh/mesh.h"
#include "result/widen.h"
#include "support/byte_reader.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

namespace {

std::string blockName(const std::string& fileName) { return "The mesh block of result file '" + fileName + "'"; }

}  // namespace

// Fields are assigned as they are read, so an exception part way leaves the mesh partly filled.
void fillMeshFromBlock(nxMesh& mesh, std::span<const uint8_t> bytes, int32_t version, const std::string& fileName) {
    const std::string what = blockName(fileName);
    ByteReader r(bytes, what);
    const int32_t nNodes = r.readInt32();
    const int32_t nElems = r.readInt32();
    // A mesh without elements (or without nodes too) is what the writer writes
    // for such a mesh, so it reads back; elements without nodes fail in the build.
    if (nNodes < 0 || nElems < 0)
        throw KestException(what + " holds " + num2str(nNodes) + " nodes and " + num2str(nElems) +
                                " elements; neither can be negative.",
                            errorKind::damagedFile);
    const bool hasVoronoi = version > 6;
    // Everything but the element node lists, checked before anything is allocated.
    const uint64_t fixedBytes =
        12ull * uint64_t(nNodes) + 4ull * uint64_t(nElems) + (hasVoronoi ? 8ull * uint64_t(nElems) : 0ull);
    // With 100 nodes and 150 elements, version 8 needs 1200 + 600 + 1200 = 3000 bytes after the
    // counts. The sum is 64-bit, so large counts cannot wrap it to a small one. Extra bytes at the
    // end are accepted.
    if (fixedBytes > r.remaining())
        throw KestException(what + " (" + std::to_string(bytes.size()) + " bytes) is too short for " + num2str(nNodes) +
                                " nodes and " + num2str(nElems) + " elements.",
                            errorKind::damagedFile);

    const size_t N = size_t(nNodes), E = size_t(nElems);
    mesh.nNodes = nNodes;
    mesh.nodeX = widenFloatBytes(r.readBytes(4 * N));
    mesh.nodeY = widenFloatBytes(r.readBytes(4 * N));
    mesh.nodeCode = copyInt32Bytes(r.readBytes(4 * N));
    if (version <= 1)  // old files count open boundaries from 1 and mark closed nodes 0
        for (size_t i = 0; i < N; ++i) {
            int32_t& c = mesh.nodeCode[i];
            if (c == std::numeric_limits<int32_t>::min())
                throw KestException(what + ": node " + num2str(int32_t(i)) + " has the code " + num2str(c) +
                                        ", which has no code one below it.",
                                    errorKind::damagedFile);
            // Code 0 becomes 99, 1 becomes 0 and 2 becomes 1. The smallest int32 was refused above
            // because subtracting 1 would overflow.
            c = c == 0 ? 99 : c - 1;
        }

    mesh.nElems = nElems;
    mesh.elemNodeCount = copyInt32Bytes(r.readBytes(4 * E));
    uint64_t totalNodes = 0;
    for (size_t e = 0; e < E; ++e) {
        const int32_t c = mesh.elemNodeCount[e];
        // An element has at most 50 sides; more can only be damage, and would
        // make every per-side table of the mesh build that much larger.
        if (c < 1 || c > maxElementNodes)
            throw KestException(
                what + ": element " + num2str(int32_t(e)) + " has " + num2str(c) + " nodes" +
                    (c > maxElementNodes ? "; an element has at most " + num2str(maxElementNodes) + "." : "."),
                errorKind::damagedFile);
        totalNodes += uint64_t(c);
    }
    // What is left of fixedBytes after the parts already read is the Voronoi share, 8 bytes per
    // element or 0. For 150 elements with 500 element nodes, version 8 must still have 2000 + 1200
    // bytes.
    if (4 * totalNodes + (fixedBytes - 12ull * N - 4ull * E) > r.remaining())
        throw KestException(what + " (" + std::to_string(bytes.size()) + " bytes) is too short for the " +
                                std::to_string(totalNodes) + " element nodes it counts.",
                            errorKind::damagedFile);
    mesh.elem2node = copyInt32Bytes(r.readBytes(4 * size_t(totalNodes)));
    for (size_t k = 0; k < mesh.elem2node.size(); ++k) {
        const int32_t node = mesh.elem2node[k];
        // Stored node numbers count from 0 and are kept unchanged, so nNodes itself is already
        // outside.
        if (node < 0 || node >= nNodes)
            throw KestException(
                what + ": node number " + num2str(node) + " outside the mesh of " + num2str(nNodes) + " nodes.",
                errorKind::damagedFile);
    }

    // A mesh that was filled before may still hold Voronoi points, which must not survive a block
    // without them.
    mesh.elemVoronoiX.clear();
    mesh.elemVoronoiY.clear();
    mesh.hasVoronoiPoints = false;
    if (hasVoronoi) {
        mesh.elemVoronoiX = widenFloatBytes(r.readBytes(4 * E));
        mesh.elemVoronoiY = widenFloatBytes(r.readBytes(4 * E));
        mesh.hasVoronoiPoints = true;
    }
}

void parseMeshBlock(nxMesh& mesh, std::span<const uint8_t> bytes, int32_t version, const std::string& fileName,
                    int32_t threads) {
    fillMeshFromBlock(mesh, bytes, version, fileName);
    // The build comes last because it needs the node lists already checked against nNodes;
    // `threads` matters only to it.
    mesh.buildMesh(threads);
}

}  // namespace nexolt
