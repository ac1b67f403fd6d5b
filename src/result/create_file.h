#pragma once
// Creating a result file from the host's header record and arrays.
#include <cstdint>
#include <memory>
#include <string>

#include "pyNexolt.h"
#include "result/result_file.h"

namespace nexolt {

// The arrays of a new file, as the host hands them over (entries per the header record).
// elemVoronoiX/Y and nodeCode may be null.
struct newFileArrays {
    const double* nodeX = nullptr;
    const double* nodeY = nullptr;
    const double* elemVoronoiX = nullptr;
    const double* elemVoronoiY = nullptr;
    const int32_t* nodeCode = nullptr;
    const int32_t* elemNodeCount = nullptr;
    const int32_t* elem2node = nullptr;
    const double* dz = nullptr;
    const double* elemBathy = nullptr;
    const int32_t* itemLengths = nullptr;
    const char* itemNames = nullptr;
};

// Removes the file when anything exists under the name. A file that is still
// there after a few attempts 100 ms apart throws "Could not delete file '" + name + "'".
void deleteFileIfExists(const std::string& name);

// Builds the object for a new file (mesh, layers, item table) and checks
// everything before touching any file; then writes the header under a temporary
// name and renames it over an older file of that name, and only then removes the
// continuation files of an older set. A refused call leaves the older set as it was.
std::unique_ptr<nxResultFile> createResultFile(const headerInit& header, const std::string& fileName,
                                               const newFileArrays& arrays, const std::string& projection = "UTM32",
                                               int32_t buildThreads = 0);

}  // namespace nexolt
