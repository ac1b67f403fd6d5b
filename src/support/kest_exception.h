#pragma once
// The one error type of the library. Thrown by value, caught only at the C
// boundary (src/api), which turns it into the error channel's message and kind.
#include <cstdint>
#include <string>

namespace nexolt {

// What went wrong, so hosts can branch without parsing message texts. The
// numbers are part of the C ABI (NX_ERR_* in pyNexolt.h): never renumber.
enum class errorKind : int32_t {
    none = 0,
    missingFile = 1,        // the file does not exist
    io = 2,                 // the system refused a file operation; errnum holds errno
    damagedFile = 3,        // the file's contents are inconsistent or cut short
    outOfRange = 4,         // an argument (item, timestep, element, layer, count) is outside its range
    unsupportedFormat = 5,  // a format or variant the library does not read or write
    handleMisuse = 6,       // a NULL, freed, foreign or wrong-kind handle or array
    outOfMemory = 7,
    internal = 8,  // a fault of the library itself
};

struct KestException {
    std::string message;
    errorKind kind = errorKind::internal;
    int errnum = 0;  // errno of an io error, else 0
    explicit KestException(std::string text, errorKind k = errorKind::internal, int err = 0)
        : message(std::move(text)), kind(k), errnum(err) {}
};

// A single line feed: the line end of every text the library writes or splits.
inline constexpr const char* newLine = "\n";

// The address users are asked to write to; a build setting.
const std::string& contactAddress();

// " If this error message makes no sense to you, please contact " + address.
const std::string& errorSuffix();

}  // namespace nexolt
