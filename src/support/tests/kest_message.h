#pragma once
// The message of the KestException a call throws, or "" when it throws none.
#include <functional>
#include <string>

#include "support/kest_exception.h"

namespace nexolt::testutil {

inline std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KestException& e) {
        return e.message;
    }
    return "";
}

}  // namespace nexolt::testutil
