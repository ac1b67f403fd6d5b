#pragma once
// File-system queries by name. None of them throws.
#include <cstdint>
#include <string>

namespace nexolt {

// The part after the last '.' of the whole name; the whole name when there is none.
std::string fileExtension(const std::string& name);

// True when the name opens for reading as a file (directories count as missing).
bool fileExists(const std::string& name);

// A name made absolute against the working folder, and where the name as
// given starts in it (0 for names that were absolute already), so that rules
// on the name as given (the '.' of a continuation) still apply to it.
struct absoluteName {
    std::string path;
    size_t givenAt = 0;
};
absoluteName makeAbsolute(const std::string& name);

// Last modification, seconds since 1970-01-01 UTC; 0 when the name cannot be queried.
int64_t fileModTime(const std::string& name);

}  // namespace nexolt
