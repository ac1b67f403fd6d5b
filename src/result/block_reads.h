#pragma once
// Reads of one item over a range of timesteps into a (time, values) block.
#include <cstdint>

namespace nexolt {

class nxResultFile;

// The value numbers [first, end) of each record of an item (half-open).
struct valueRange {
    int64_t first = 0;
    int64_t end = 0;
};

// The values `values` of `item` at timesteps [from, to), timestep after
// timestep into out ((to - from) x (values.end - values.first)), the missing
// marker as NaN when asked. The parts of the range in different files of the
// set are read on up to `threads` threads; the block and the error of a
// failing read (that of its first failing timestep) do not depend on it.
// Messages about the ranges name `caller`.
void readItemBlockWidened(const nxResultFile& f, int32_t item, int32_t from, int32_t to, valueRange values,
                          bool markerAsNan, int threads, double* out, const char* caller = "readItemBlock");

// The whole records of `item`: readItemBlockWidened over all its values.
void readItemBlockWidened(const nxResultFile& f, int32_t item, int32_t from, int32_t to, bool markerAsNan, int threads,
                          double* out);

// The item's values [values.first, values.end) checked against its length, for `caller`.
void requireValueRange(const nxResultFile& f, int32_t item, valueRange values, const char* caller);

}  // namespace nexolt
