#include "result/result_file.h"
#include "support/kest_exception.h"

namespace nexolt {

void nxResultFile::readBinaryHeader() {
    throw KestException("readHeader: binary result files are not available in this version of pyNexolt.");
}

int32_t nxResultFile::sumItemLengths(int32_t n) const {
    int64_t sum = 0;
    for (int32_t i = 0; i < n && size_t(i) < itemLengthVec.size(); ++i) sum += itemLengthVec[size_t(i)];
    return static_cast<int32_t>(sum);
}

}  // namespace nexolt
