#include "mesh/mesh.h"
#include "support/kest_exception.h"

namespace nexolt {

int32_t nxMesh::readMeshFromFile(const std::string&) {
    throw KestException("readMeshFromFile: mesh files are not available in this version of pyNexolt.");
}

}  // namespace nexolt
