#include "mesh/mesh.h"
#include "support/kest_exception.h"

namespace nexolt {

int32_t nxMesh::buildMesh() {
    throw KestException("buildMesh: the mesh build is not available in this version of pyNexolt.");
}

}  // namespace nexolt
