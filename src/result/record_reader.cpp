/*
 * Fetches float ranges from the fixed-length records of one file, choosing per call between copies
 * from the memory map and positioned reads. The constructor checks the file and takes its present
 * size once; the read methods test a non-empty range against that size before they write to dst. A
 * reader kept for later would go on using the old size, and the set must outlive it because f_
 * refers into the set.
 */
#include "result/record_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "result/result_file.h"
#include "result/widen.h"
#include "support/kest_exception.h"

namespace nexolt {

namespace {
// Records closer together than this are fetched several at a time: one larger
// read costs less than many tiny ones.
constexpr int64_t chunkedStrideBytes = 16 * 1024;
// With strides of at most 16 KiB, a chunk spans at least 64 records unless fewer are asked for.
constexpr int64_t chunkBytes = 1 << 20;
}  // namespace

recordReader::recordReader(const openedSet& set, size_t k)
    : f_(set.file(k)),
      fileSize_(requireSameFile(f_, set.countWordAt()).size),
      dataOffset_(set.dataOffset()),
      recordLength_(set.recordValues()) {}

void recordReader::requireWithin(int32_t t, int64_t first, size_t n) const {
    const int64_t end = position(t, first) + 4 * int64_t(n);
    if (end <= fileSize_) return;
    const int64_t recordBytes = 4 * recordLength_;
    // A file of 250 bytes with data from byte 100 and 40-byte records holds 3. The max covers a
    // file that ends inside its header, the test a record length of 0.
    const int64_t complete = recordBytes > 0 ? std::max<int64_t>(0, (fileSize_ - dataOffset_) / recordBytes) : 0;
    throw KestException("Timestep " + std::to_string(t) + " lies beyond the end of result file '" + f_.in.name() +
                            "', which holds " + std::to_string(complete) + " complete records (" +
                            std::to_string(fileSize_) + " bytes).",
                        errorKind::damagedFile);
}

void recordReader::read(int32_t t, int64_t first, size_t n, float* dst) const {
    if (n == 0) return;
    requireWithin(t, first, n);
    f_.in.readAt(position(t, first), dst, 4 * n);
}

void recordReader::readWidened(int32_t t, int64_t first, size_t n, double* dst, bool markerAsNan) const {
    if (n == 0) return;
    requireWithin(t, first, n);
    constexpr size_t pieceValues = 64 * 1024;  // stays in cache between the read and the widening
    // For 150000 values the passes take 65536, 65536 and 18928, so the buffer stays within 256
    // KiB.
    std::vector<float> piece(std::min(n, pieceValues));
    // A short range is copied from the map: cheaper than a system call for it.
    const uint8_t* map = 4 * n <= size_t(chunkedStrideBytes) ? mapped(position(t, first), 4 * n) : nullptr;
    for (size_t done = 0; done < n;) {
        const size_t k = std::min(piece.size(), n - done);
        if (map)
            std::memcpy(piece.data(), map + 4 * done, 4 * k);
        else
            f_.in.readAt(position(t, first + int64_t(done)), piece.data(), 4 * k);
        if (markerAsNan)
            widenFloatsMarkerAsNan(piece.data(), k, missingValue, dst + done);
        else
            widenFloats(piece.data(), k, dst + done);
        done += k;
    }
}

void recordReader::readEach(int32_t a, int32_t b, int64_t first, size_t n, float* dst) const {
    if (b <= a || n == 0) return;
    const int64_t span = 4 * int64_t(n);
    const auto fits = [&](int32_t t) { return position(t, first) + span <= fileSize_; };
    // Positions grow with t, so the whole range fits if its last timestep does. Otherwise bisect,
    // where bad never fits and lo fits or is a - 1: with six records and [0, 10), mid runs 4, 6, 5
    // and bad ends at 6.
    if (!fits(b - 1)) {  // report the first timestep the file lacks
        int32_t lo = a - 1, bad = b - 1;
        while (bad - lo > 1) {
            const int32_t mid = lo + (bad - lo) / 2;
            (fits(mid) ? lo : bad) = mid;
        }
        requireWithin(bad, first, n);
    }

    const int64_t stride = 4 * recordLength_;
    if (const uint8_t* p = mapped(position(a, first), size_t((b - 1 - a) * stride + span))) {
        // A few scattered values: copies from the map cost less than a system call each.
        for (int32_t t = a; t < b; ++t, dst += n, p += stride) std::memcpy(dst, p, size_t(span));
        return;
    }
    // A span longer than the stride is read singly too; that includes a stride of 0, by which the
    // division below could not divide.
    if (stride > chunkedStrideBytes || stride < span) {
        for (int32_t t = a; t < b; ++t, dst += n) f_.in.readAt(position(t, first), dst, size_t(span));
        return;
    }
    const int32_t perChunk = int32_t(std::clamp<int64_t>(chunkBytes / stride, 1, b - a));
    std::vector<uint8_t> buffer(size_t((perChunk - 1) * stride + span));
    for (int32_t t0 = a; t0 < b; t0 += perChunk) {
        const int32_t k = std::min(perChunk, b - t0);
        // The last record of a chunk counts with its span, not its stride, so the read does not
        // pass the bytes checked above.
        const size_t bytes = size_t((k - 1) * stride + span);
        f_.in.readAt(position(t0, first), buffer.data(), bytes);
        for (int32_t i = 0; i < k; ++i, dst += n) std::memcpy(dst, buffer.data() + i * stride, size_t(span));
    }
}

}  // namespace nexolt
