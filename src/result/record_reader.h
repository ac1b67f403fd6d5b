#pragma once
// Positioned reads of stored float32 values from one file of an opened set.
// Every read first checks that the file is still the one opened and long
// enough, so that a record the file lacks fails with a clear message while the
// records it holds stay readable.
#include <cstdint>
#include <string>

#include "result/opened_set.h"

namespace nexolt {

class recordReader {
public:
    // The file k of the set, with the set's data offset and record length.
    recordReader(const openedSet& set, size_t k);

    // n values of local timestep t, from value number `first` of the record on.
    void read(int32_t t, int64_t first, size_t n, float* dst) const;

    // As read, widened into doubles through a small buffer, so that no float
    // copy of the whole range is ever held; with markerAsNan, the missing
    // marker is given as NaN.
    void readWidened(int32_t t, int64_t first, size_t n, double* dst, bool markerAsNan = false) const;

    // The same n values for each local timestep t in [a, b), timestep after
    // timestep into dst ((b - a) x n values).
    void readEach(int32_t a, int32_t b, int64_t first, size_t n, float* dst) const;

private:
    int64_t position(int32_t t, int64_t first) const { return dataOffset_ + 4 * (t * recordLength_ + first); }
    void requireWithin(int32_t t, int64_t first, size_t n) const;
    // The mapped bytes at offset when the map holds all n, else null.
    const uint8_t* mapped(int64_t offset, size_t n) const {
        return offset + int64_t(n) <= f_.map.length() ? f_.map.data() + offset : nullptr;
    }

    const setFile& f_;
    int64_t fileSize_;
    int64_t dataOffset_;
    int64_t recordLength_;
};

}  // namespace nexolt
