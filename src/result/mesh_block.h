#pragma once
// The "mesh" block of a binary result file: node and element arrays of the
// horizontal mesh, laid out as the header version of its file dictates.
#include <cstdint>
#include <span>
#include <string>

namespace nexolt {

struct nxMesh;

// Fills the mesh inputs (nodes, codes, element node lists, Voronoi points from
// version 7 on) from the block's bytes without building. Throws for counts the
// bytes cannot hold and node numbers outside the mesh.
void fillMeshFromBlock(nxMesh& mesh, std::span<const uint8_t> bytes, int32_t version, const std::string& fileName);

// fillMeshFromBlock followed by buildMesh.
void parseMeshBlock(nxMesh& mesh, std::span<const uint8_t> bytes, int32_t version, const std::string& fileName,
                    int32_t threads = 0);

}  // namespace nexolt
