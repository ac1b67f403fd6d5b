#include <memory>

#include "api/guard.h"
#include "pyNexolt.h"

using namespace nexolt;
using namespace nexolt::api;

extern "C" {

void* nxResultFileWrapper(const char* fileName) {
    return guarded<void*>(nullptr, [&]() -> void* {
        required(fileName, "nxResultFileWrapper", "the file name");
        return std::make_unique<nxResultFile>(std::string(fileName)).release();
    });
}

void delNxResultFileWrapper(void* h) {
    guardedVoid([&] { std::unique_ptr<nxResultFile> owned(static_cast<nxResultFile*>(h)); });
}

void testStringArr(void*) { clearLastError(); }

}  // extern "C"
