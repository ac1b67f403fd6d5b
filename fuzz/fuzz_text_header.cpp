// The first line of TEXT0D/TEXT1D result files. The first byte picks the
// format and the layer count that TEXT1D items take as their length.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "result/result_file.h"
#include "result/text_header.h"

using namespace nexolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    nxResultFile f{std::string()};
    f.fileName = "fuzz.text1d";
    f.fileFmt = (data[0] & 1) ? fileFmtEnum::TEXT1D : fileFmtEnum::TEXT0D;
    f.meshToBuild().nLayers = data[0] >> 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz::tolerate([&] { parseTextHeader(f, text); });
    fuzz::check(f.itemNameVec.size() == f.itemLengthVec.size(), "one length per item");
    return 0;
}
