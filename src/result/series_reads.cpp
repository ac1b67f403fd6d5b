#include "result/result_file.h"
#include "support/kest_exception.h"

namespace nexolt {

std::vector<double> nxResultFile::readTimeSeries(int32_t, int32_t, int32_t, int32_t, int32_t) {
    throw KestException("readTimeSeries: not available in this version of pyNexolt.");
}
std::vector<double> nxResultFile::readTimeSeriesProfile(int32_t, int32_t, int32_t, int32_t) {
    throw KestException("readTimeSeriesProfile: not available in this version of pyNexolt.");
}
int32_t nxResultFile::readLayer(int32_t, int32_t, int32_t, float*) {
    throw KestException("readLayer: not available in this version of pyNexolt.");
}
int32_t nxResultFile::readProfile(int32_t, int32_t, int32_t, float*) {
    throw KestException("readProfile: not available in this version of pyNexolt.");
}

}  // namespace nexolt
