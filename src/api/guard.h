#pragma once
// The adapter between the C ABI and the library: every export runs its body
// through guarded(), which clears the thread's error slot, catches everything
// and turns it into the slot's message plus the export's failure value.
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "result/result_file.h"
#include "support/kest_exception.h"

namespace nexolt::api {

void clearLastError() noexcept;
void setLastError(const std::string& message) noexcept;

template <class R, class F>
R guarded(R failValue, F&& body) noexcept {
    clearLastError();
    try {
        return body();
    } catch (const KestException& e) {
        setLastError(e.message);
    } catch (const std::bad_alloc&) {
        setLastError("Out of memory.");
    } catch (const std::exception& e) {
        setLastError(std::string("Internal error: ") + e.what());
    } catch (...) {
        setLastError("Internal error: unknown exception.");
    }
    return failValue;
}

template <class F>
void guardedVoid(F&& body) noexcept {
    guarded(0, [&] {
        body();
        return 0;
    });
}

// The object behind a handle; a null handle is refused with the export's name.
inline nxResultFile& file(void* h, const char* exportName) {
    if (!h) throw KestException(std::string(exportName) + ": the handle is NULL.");
    return *static_cast<nxResultFile*>(h);
}

// Refuses a null array where the export needs one.
template <class T>
T* required(T* p, const char* exportName, const char* argument) {
    if (!p) throw KestException(std::string(exportName) + ": " + argument + " is NULL.");
    return p;
}

[[noreturn]] inline void notAvailable(const char* exportName) {
    throw KestException(std::string(exportName) + ": not available in this version of pyNexolt.");
}

}  // namespace nexolt::api
