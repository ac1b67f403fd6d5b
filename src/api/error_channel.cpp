/*
 * Keeps one error slot per thread, filled through guarded() and read by the C getters; lastKind
 * alone decides whether an error is reported.
 */
#include <string>

#include "api/guard.h"
#include "pyNexolt.h"

namespace nexolt::api {

namespace {
// Each thread's last error: message, kind and errno (the ABI's thread-local state).
thread_local std::string lastError;
thread_local errorKind lastKind = errorKind::none;
thread_local int lastErrno = 0;
}  // namespace

void clearLastError() noexcept {
    lastKind = errorKind::none;
    lastErrno = 0;
}

void setLastError(const std::string& message, errorKind kind, int errnum) noexcept {
    try {
        lastError = message;
    } catch (...) {
        // If the copy throws, the kind is still set, so nxLastError returns an empty string, not
        // null.
        lastError.clear();
    }
    lastKind = kind == errorKind::none ? errorKind::internal : kind;
    lastErrno = kind == errorKind::io ? errnum : 0;
}

}  // namespace nexolt::api

extern "C" const char* nxLastError(void) {
    using namespace nexolt;
    // The pointer refers to this thread's slot, so a later setLastError on the thread can
    // invalidate it.
    return api::lastKind == errorKind::none ? nullptr : api::lastError.c_str();
}

extern "C" int32_t nxLastErrorCode(void) { return static_cast<int32_t>(nexolt::api::lastKind); }

extern "C" int32_t nxLastErrno(void) { return nexolt::api::lastErrno; }
