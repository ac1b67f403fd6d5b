#include "api/guard.h"
#include "pyNexolt.h"

using namespace nexolt;
using namespace nexolt::api;

extern "C" {

int32_t readItemData(void*, int32_t, int32_t, double*) {
    return guarded<int32_t>(-1, []() -> int32_t { notAvailable("readItemData"); });
}
int32_t readItemDataElems(void*, int32_t, int32_t, const int32_t*, int32_t, double*) {
    return guarded<int32_t>(-1, []() -> int32_t { notAvailable("readItemDataElems"); });
}
void readTimeseries(void*, int32_t, int32_t, int32_t, double*, int32_t, int32_t) {
    guardedVoid([] { notAvailable("readTimeseries"); });
}
void readTimeSeriesProfile(void*, int32_t, int32_t, double*, int32_t, int32_t) {
    guardedVoid([] { notAvailable("readTimeSeriesProfile"); });
}
void readLayer(void*, int32_t, int32_t, int32_t, double*) {
    guardedVoid([] { notAvailable("readLayer"); });
}
int32_t readProfile(void*, int32_t, int32_t, int32_t, double*) {
    return guarded<int32_t>(-1, []() -> int32_t { notAvailable("readProfile"); });
}

}  // extern "C"
