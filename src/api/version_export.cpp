#include "api/guard.h"
#include "pyNexolt.h"

// The release of the library, from the project's VERSION file; hosts compare
// it with their own to refuse a library of another release.
extern "C" const char* nxVersion(void) {
    nexolt::api::clearLastError();
    return NEXOLT_VERSION;
}
