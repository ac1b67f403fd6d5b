#include <memory>

#include "api/guard.h"
#include "pyNexolt.h"

using namespace nexolt;
using namespace nexolt::api;

extern "C" {

void* nxResultFileWrapper(const char* fileName) {
    return guarded<void*>(nullptr, [&]() -> void* {
        required(fileName, "nxResultFileWrapper", "the file name");
        return registerHandle(std::make_unique<nxResultFile>(std::string(fileName)), handleRole::reading);
    });
}

void delNxResultFileWrapper(void* h) {
    guardedVoid([&] {
        if (h) unregisterHandle(h, "delNxResultFileWrapper");
    });
}

void testStringArr(void*) { clearLastError(); }

}  // extern "C"
