#pragma once
// Positioned reads of stored float32 values from one file of a result set.
// Every read is checked against the file's size, so that a record the file
// lacks fails with a clear message while the records it holds stay readable.
#include <cstdint>
#include <string>

#include "support/file_io.h"

namespace nexolt {

class recordReader {
public:
    // dataOffset and recordLength (in values) come from the base file's header.
    recordReader(const std::string& fileName, int64_t dataOffset, int64_t recordLength);

    // n values of local timestep t, from value number `first` of the record on.
    void read(int32_t t, int64_t first, size_t n, float* dst) const;

    // As read, widened into doubles through a small buffer, so that no float
    // copy of the whole range is ever held.
    void readWidened(int32_t t, int64_t first, size_t n, double* dst) const;

    // The same n values for each local timestep t in [a, b), timestep after
    // timestep into dst ((b - a) x n values).
    void readEach(int32_t a, int32_t b, int64_t first, size_t n, float* dst) const;

private:
    int64_t position(int32_t t, int64_t first) const { return dataOffset_ + 4 * (t * recordLength_ + first); }
    void requireWithin(int32_t t, int64_t first, size_t n) const;

    InputFile in_;
    int64_t fileSize_;
    int64_t dataOffset_;
    int64_t recordLength_;
};

}  // namespace nexolt
