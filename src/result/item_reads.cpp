#include "result/result_file.h"
#include "support/kest_exception.h"

namespace nexolt {

int32_t nxResultFile::readItemData(int32_t, int32_t, float*) {
    throw KestException("readItemData: not available in this version of pyNexolt.");
}

std::vector<double> nxResultFile::readItemDataElems(int32_t, int32_t, const int32_t*, int32_t) {
    throw KestException("readItemDataElems: not available in this version of pyNexolt.");
}

}  // namespace nexolt
