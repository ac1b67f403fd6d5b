#include "api/guard.h"
#include "pyNexolt.h"

using namespace nexolt;
using namespace nexolt::api;

extern "C" {

int32_t pointElem(void*, double, double) {
    return guarded<int32_t>(-1, []() -> int32_t { notAvailable("pointElem"); });
}
int32_t pointElemNearest(void*, double, double, int32_t) {
    return guarded<int32_t>(-1, []() -> int32_t { notAvailable("pointElemNearest"); });
}
int32_t pointElemMany(void*, int32_t, const double*, const double*, int32_t*) {
    return guarded<int32_t>(-1, []() -> int32_t { notAvailable("pointElemMany"); });
}
int32_t pointElemNearestMany(void*, int32_t, const double*, const double*, int32_t, int32_t*) {
    return guarded<int32_t>(-1, []() -> int32_t { notAvailable("pointElemNearestMany"); });
}
int32_t* circumferenceNodes(void*, int32_t*) {
    return guarded<int32_t*>(nullptr, []() -> int32_t* { notAvailable("circumferenceNodes"); });
}
void circumferenceNodesFree(void*, int32_t*) {
    guardedVoid([] { notAvailable("circumferenceNodesFree"); });
}
int32_t sectionIntersecInit(void*, int32_t, const double*, const double*) {
    return guarded<int32_t>(-1, []() -> int32_t { notAvailable("sectionIntersecInit"); });
}
void* ise2VMesh(void*, int32_t, int32_t*, double*) {
    return guarded<void*>(nullptr, []() -> void* { notAvailable("ise2VMesh"); });
}

}  // extern "C"
