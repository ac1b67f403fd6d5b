#include <string>

#include "api/guard.h"
#include "pyNexolt.h"

namespace nexolt::api {

namespace {
// The one piece of mutable global state: each thread's last error.
thread_local std::string lastError;
thread_local bool hasError = false;
}  // namespace

void clearLastError() noexcept { hasError = false; }

void setLastError(const std::string& message) noexcept {
    try {
        lastError = message;
    } catch (...) {
        lastError.clear();
    }
    hasError = true;
}

}  // namespace nexolt::api

extern "C" const char* nxLastError(void) {
    return nexolt::api::hasError ? nexolt::api::lastError.c_str() : nullptr;
}
