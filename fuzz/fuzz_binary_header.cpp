// The binary result header and its blocks, every version. The first byte
// picks whether the file carries a version word (files modified before the
// version cutoff do not); the rest is the file's start.
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "result/binary_header.h"
#include "result/result_file.h"

using namespace nexolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool hasVersionWord = (data[0] & 1) == 0;
    // The empty name reads nothing on construction; messages name the file as a handle would.
    nxResultFile f{std::string()};
    f.fileName = "fuzz.emb";
    f.fileFmt = fileFmtEnum::EMB;
    if (!fuzz::tolerate([&] { parseBinaryHeader(f, std::span<const uint8_t>(data + 1, size - 1), hasVersionWord); }))
        return 0;
    const nxMesh3D& m3 = f.mesh3D();
    fuzz::check(f.itemNameVec.size() == f.itemLengthVec.size(), "one length per item");
    fuzz::check(m3.mesh.isBuilt && m3.layersBuilt, "a parsed header has its meshes built");
    fuzz::check(f.recordLength() >= 0, "the record length is not negative");
    fuzz::queryReadMesh(f.mesh3D());
    return 0;
}
