#include "api/guard.h"
#include "pyNexolt.h"

using namespace nexolt;
using namespace nexolt::api;

extern "C" {

void* writeNXFile(const headerInit*, const char*, const double*, const double*, const double*,
                  const double*, const int32_t*, const int32_t*, const int32_t*, const double*,
                  const double*, const int32_t*, const char*) {
    return guarded<void*>(nullptr, []() -> void* { notAvailable("writeNXFile"); });
}
void* writeNXFileProj(const headerInit*, const char*, const double*, const double*, const double*,
                      const double*, const int32_t*, const int32_t*, const int32_t*, const double*,
                      const double*, const int32_t*, const char*, const char*) {
    return guarded<void*>(nullptr, []() -> void* { notAvailable("writeNXFileProj"); });
}
int32_t setMaxTimestepsPerFile(void*, int32_t) {
    return guarded<int32_t>(-1, []() -> int32_t { notAvailable("setMaxTimestepsPerFile"); });
}
int32_t writeNXData(void*, const double*, int32_t) {
    return guarded<int32_t>(-1, []() -> int32_t { notAvailable("writeNXData"); });
}
int32_t writeNXDataClose(void*) {
    return guarded<int32_t>(-1, []() -> int32_t { notAvailable("writeNXDataClose"); });
}

}  // extern "C"
