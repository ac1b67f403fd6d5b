#pragma once
// Reads of stored float32 values from one file of an opened set, through the
// system's reads only (positioned reads, and gathers that the kernel copies
// from the file's map), so that a file cut or rewritten during a read makes
// the read fail instead of the process. Every read first checks that the file
// is still the one opened and long enough, so that a record the file lacks
// fails with a clear message while the records it holds stay readable; a file
// that loses bytes during the read fails with the same message.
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

    // As readEach, widened into doubles through a buffer of bounded size.
    void readEachWidened(int32_t a, int32_t b, int64_t first, size_t n, double* dst, bool markerAsNan) const;

    // The byte position in the file of the n values that read(t, first, n)
    // reads, after the checks that read makes (the file is the one opened and
    // holds them), for hosts that fetch the bytes themselves.
    int64_t checkedPosition(int32_t t, int64_t first, size_t n) const;
    // As readWidened and readEachWidened, kept as float32: read straight into
    // dst, the marker (with markerAsNan) replaced piece by piece while in cache.
    void readWidened(int32_t t, int64_t first, size_t n, float* dst, bool markerAsNan) const;
    void readEachWidened(int32_t a, int32_t b, int64_t first, size_t n, float* dst, bool markerAsNan) const;

private:
    // The file's size after checking that it is still the file opened; once per reader.
    int64_t checkedSize() const;
    int64_t position(int32_t t, int64_t first) const { return dataOffset_ + 4 * (t * recordLength_ + first); }
    // Throws for the first timestep of [a, b) of which a file of `size` bytes
    // lacks the n values from `first` on.
    void requireEachWithin(int32_t a, int32_t b, int64_t first, size_t n, int64_t size) const;
    // Runs `read` of those values; when it falls short because the file changed
    // under it, reports the file as it is now, as the check before a read would.
    template <class Read>
    void guarded(int32_t a, int32_t b, int64_t first, size_t n, Read&& read) const;
    // Gathers those values of [a, b) from the file's map (MappedFile::gather)
    // where records lie far apart; false when it does not, or when the file
    // is no longer as it was when opened (the caller then reads them again).
    template <class Sink>
    bool gathered(int32_t a, int32_t b, int64_t first, size_t n, Sink&& sink) const;
    // readEach in rounds of at most roundValues values, each widened into dst.
    void readEachInRounds(int32_t a, int32_t b, int64_t first, size_t n, double* dst, bool markerAsNan,
                          size_t roundValues) const;

    const openedSet& set_;
    const setFile& f_;
    mutable int64_t fileSize_ = -1;  // a reader is used by one thread
    int64_t dataOffset_;
    int64_t recordLength_;
};

}  // namespace nexolt
