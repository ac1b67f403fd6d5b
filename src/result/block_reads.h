#pragma once
// Reads of one item over a range of timesteps into a (time, values) block, in
// the shape of item_reads.h.
#include <cstdint>
#include <optional>
#include <string_view>

namespace nexolt {

class nxResultFile;

// The value numbers [first, end) of each record of an item (half-open).
struct valueRange {
    int64_t first = 0;
    int64_t end = 0;
};

// The values `values` (all of each record when none) of `item` at timesteps
// [from, to), timestep after timestep into out ((to - from) x their number),
// the missing marker as NaN under NX_READ_MISSING_AS_NAN, the only flag. A
// block of a million values or more is read on up to `threads` threads (long
// records split along their values, short ones by runs of timesteps); the
// block and the error of a failing read (that of its first failing timestep)
// do not depend on it. Returns to - from.
int32_t readItemBlock(const nxResultFile& f, int32_t item, int32_t from, int32_t to, std::optional<valueRange> values,
                      int32_t flags, int threads, double* out, std::string_view exportName);

// As above, the values kept as the file's float32 (the marker as a float NaN
// under NX_READ_MISSING_AS_NAN).
int32_t readItemBlock(const nxResultFile& f, int32_t item, int32_t from, int32_t to, std::optional<valueRange> values,
                      int32_t flags, int threads, float* out, std::string_view exportName);

}  // namespace nexolt
