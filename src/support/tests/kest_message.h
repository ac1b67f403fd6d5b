#pragma once
// The KestException a call throws, or its message.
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

// The KestException a call throws, or one of kind none and no message when it throws none.
inline KestException caught(const std::function<void()>& f) {
    try {
        f();
    } catch (const KestException& e) {
        return e;
    }
    return KestException("", errorKind::none);
}

}  // namespace nexolt::testutil
