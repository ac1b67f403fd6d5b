#include "result/result_file.h"
#include "support/kest_exception.h"

namespace nexolt {

void nxResultFile::readTextHeader() {
    throw KestException("readHeader: text result files are not available in this version of pyNexolt.");
}

}  // namespace nexolt
