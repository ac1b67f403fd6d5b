#pragma once
// The one error type of the library. Thrown by value, caught only at the C
// boundary (src/api), which turns it into the error channel's message.
#include <cstdint>
#include <string>

namespace nexolt {

struct KestException {
    std::string message;
    int32_t code = 0;
    explicit KestException(std::string text) : message(std::move(text)) {}
};

// A single line feed: the line end of every text the library writes or splits.
inline constexpr const char* newLine = "\n";

// The address users are asked to write to; a build setting.
const std::string& contactAddress();

// " If this error message makes no sense to you, please contact " + address.
const std::string& errorSuffix();

}  // namespace nexolt
