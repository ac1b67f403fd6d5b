#pragma once
// Text mesh files parsed from memory; nxMesh::readMeshFromFile reads the file
// and hands its content here.
#include <cstdint>
#include <string>
#include <string_view>

#include "mesh/mesh.h"

namespace nexolt {

// Fills the inputs of `m` from the text of a mesh file and builds the mesh;
// `fileName` only names the file in messages. Returns 0.
int32_t parseMeshText(nxMesh& m, std::string_view text, const std::string& fileName, int32_t threads = 0);

}  // namespace nexolt
