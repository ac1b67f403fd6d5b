#pragma once
// How the ABI tests call the library as a host does: the error text and handles that close themselves.
#include <memory>
#include <string>

#include "pyNexolt.h"

namespace nexolt::abitest {

inline std::string lastError() {
    const char* e = nxLastError();
    return e ? e : "";
}

struct handleCloser {
    void operator()(void* h) const { delNxResultFileWrapper(h); }
};
using handlePtr = std::unique_ptr<void, handleCloser>;

}  // namespace nexolt::abitest
