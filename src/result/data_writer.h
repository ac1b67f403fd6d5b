#pragma once
// Appending data records to a result file being written, and closing it.
#include <cstdint>

namespace nexolt {

class nxResultFile;

// The next item of the record under way: the doubles become floats (nearest)
// and go to writeItemData. Returns 0.
int32_t appendItemValues(nxResultFile& f, const double* values, int32_t count);

// Writes the final record count (binary) or the pending text, and closes. Returns 0.
int32_t closeWriter(nxResultFile& f);

}  // namespace nexolt
