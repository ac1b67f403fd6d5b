#include "result/result_file.h"
#include "support/kest_exception.h"

namespace nexolt {

int32_t nxResultFile::writeHeader() {
    throw KestException("writeHeader: not available in this version of pyNexolt.");
}
void nxResultFile::putBlock(fileBlock, size_t) {
    throw KestException("putBlock: not available in this version of pyNexolt.");
}

}  // namespace nexolt
