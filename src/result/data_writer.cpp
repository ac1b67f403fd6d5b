#include "result/result_file.h"
#include "support/kest_exception.h"

namespace nexolt {

int32_t nxResultFile::writeItemData(const float*, int32_t) {
    throw KestException("writeItemData: not available in this version of pyNexolt.");
}
void nxResultFile::bufferTextLine(const std::string&) {
    throw KestException("bufferTextLine: not available in this version of pyNexolt.");
}
void nxResultFile::closeOutput(int32_t) {}
void nxResultFile::writeTimestepCount(int32_t) {}

}  // namespace nexolt
