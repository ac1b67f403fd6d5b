/*
 * Builds the contact texts on first use as function-local statics, so they are ready even for
 * callers that run during static initialisation.
 */
#include "support/kest_exception.h"

#ifndef NEXOLT_CONTACT_ADDRESS
#define NEXOLT_CONTACT_ADDRESS "the maintainers of your pyNexolt installation"
#endif

namespace nexolt {

const std::string& contactAddress() {
    static const std::string address = NEXOLT_CONTACT_ADDRESS;
    return address;
}

const std::string& errorSuffix() {
    static const std::string suffix =
        " If this error message makes no sense to you, please contact " + contactAddress();
    return suffix;
}

}  // namespace nexolt
