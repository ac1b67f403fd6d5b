#include "mesh/mesh3d.h"
#include "support/kest_exception.h"

namespace nexolt {

int32_t nxMesh3D::buildLayers() {
    throw KestException("buildLayers: the layered mesh build is not available in this version of pyNexolt.");
}

}  // namespace nexolt
