#pragma once
// The arrays a host hands the library: a missing one is refused with the
// export's name, by the export or by the read that fills it.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/kest_exception.h"

namespace nexolt {

// Refuses a null array where the export needs one.
template <class T>
T* required(T* p, std::string_view exportName, std::string_view argument) {
    if (!p)
        throw KestException(std::string(exportName) + ": " + std::string(argument) + " is NULL.",
                            errorKind::handleMisuse);
    return p;
}

// The first n values of the host's output array; none needed when n is 0.
inline std::span<double> outputArray(double* out, size_t n, std::string_view exportName) {
    if (n == 0) return {};
    return {required(out, exportName, "the output array"), n};
}

}  // namespace nexolt
