// Text mesh files, then the spatial queries on the mesh they give.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "mesh/mesh_file.h"

using namespace nexolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxMesh3D m3;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!fuzz::tolerate([&] { parseMeshText(m3.mesh, text, "fuzz.mesh"); })) return 0;
    fuzz::check(m3.mesh.isBuilt, "a parsed mesh is built");
    fuzz::queryReadMesh(m3);
    return 0;
}
