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
constexpr int64_t chunkBytes = 1 << 20;
// Pieces up to this size of records further apart are gathered through the
// kernel in one call for many records instead of one positioned read each.
constexpr int64_t gatheredPieceBytes = 16 * 1024;
// Values widened at a time: they stay in cache between the read and the widening.
constexpr size_t pieceValues = 64 * 1024;
// Values of a file of a source fetched in one request of the host: each
// request costs a round trip, so the ranges of many records go together.
constexpr size_t sourceRoundValues = size_t(16) << 20;
}  // namespace

recordReader::recordReader(const openedSet& set, size_t k)
    : set_(set), f_(set.file(k)), dataOffset_(set.dataOffset()), recordLength_(set.recordValues()) {}

void recordReader::requireEachWithin(int32_t a, int32_t b, int64_t first, size_t n, int64_t size) const {
    const int64_t span = 4 * int64_t(n);
    const auto fits = [&](int32_t t) { return position(t, first) + span <= size; };
    if (b <= a || fits(b - 1)) return;
    int32_t lo = a - 1, bad = b - 1;  // find the first timestep the file lacks
    while (bad - lo > 1) {
        const int32_t mid = lo + (bad - lo) / 2;
        (fits(mid) ? lo : bad) = mid;
    }
    const int64_t recordBytes = 4 * recordLength_;
    const int64_t complete = recordBytes > 0 ? std::max<int64_t>(0, (size - dataOffset_) / recordBytes) : 0;
    throw KestException("Timestep " + std::to_string(bad) + " lies beyond the end of result file '" + f_.in->name() +
                            "', which holds " + std::to_string(complete) + " complete records (" +
                            std::to_string(size) + " bytes).",
                        errorKind::damagedFile);
}

template <class Read>
void recordReader::guarded(int32_t a, int32_t b, int64_t first, size_t n, Read&& read) const {
    try {
        read();
    } catch (const KestException& e) {
        if (e.kind != errorKind::damagedFile) throw;
        const fileStatus now = requireSameFile(f_, set_.countWordAt());
        requireEachWithin(a, b, first, n, now.size);
        throw;  // the file grew again since: the short read is all there is to say
    }
}

int64_t recordReader::checkedSize() const {
    if (fileSize_ < 0) fileSize_ = requireSameFile(f_, set_.countWordAt()).size;
    return fileSize_;
}

template <class Sink>
bool recordReader::gathered(int32_t a, int32_t b, int64_t first, size_t n, Sink&& sink) const {
    if (4 * recordLength_ <= chunkedStrideBytes || 4 * int64_t(n) > gatheredPieceBytes) return false;
    bool done = false;
    guarded(a, b, first, n, [&] {
        done = f_.map->gather(set_.gatherScratch(), f_.in->name(), position(a, first), 4 * recordLength_, size_t(b - a),
                              4 * n, sink);
    });
    if (!done) return false;
    // A page the file lost fails the gather, but the page that a cut ends in
    // reads as zeros past the new end. So the gathered values stand only when
    // the file is, after the gather, as it was when opened (a change since
    // moves its modification time); otherwise they are read again, with the
    // checks of positioned reads.
    const fileStatus now = f_.in->status();
    return now.size == f_.opened.size && now.modifiedNs == f_.opened.modifiedNs && now.links == f_.opened.links;
}

int64_t recordReader::checkedPosition(int32_t t, int64_t first, size_t n) const {
    requireEachWithin(t, t + 1, first, n, checkedSize());
    return position(t, first);
}

void recordReader::read(int32_t t, int64_t first, size_t n, float* dst) const {
    if (n == 0) return;
    requireEachWithin(t, t + 1, first, n, checkedSize());
    guarded(t, t + 1, first, n, [&] { f_.in->readAt(position(t, first), dst, 4 * n); });
}

void recordReader::readWidened(int32_t t, int64_t first, size_t n, double* dst, bool markerAsNan) const {
    if (n == 0) return;
    if (f_.in->fromSource()) {  // one range, not a request per piece
        readEachWidened(t, t + 1, first, n, dst, markerAsNan);
        return;
    }
    requireEachWithin(t, t + 1, first, n, checkedSize());
    std::vector<float> piece(std::min(n, pieceValues));
    guarded(t, t + 1, first, n, [&] {
        for (size_t done = 0; done < n;) {
            const size_t k = std::min(piece.size(), n - done);
            f_.in->readAt(position(t, first + int64_t(done)), piece.data(), 4 * k);
            widenValues(piece.data(), k, dst + done, markerAsNan);
            done += k;
        }
    });
}

void recordReader::readEach(int32_t a, int32_t b, int64_t first, size_t n, float* dst) const {
    if (b <= a || n == 0) return;
    const int64_t span = 4 * int64_t(n);
    const auto copy = [&](const uint8_t* bytes, size_t k, size_t m) {
        std::memcpy(dst + k * n, bytes, m * size_t(span));
    };
    if (gathered(a, b, first, n, copy)) return;
    requireEachWithin(a, b, first, n, checkedSize());
    const int64_t stride = 4 * recordLength_;
    if (f_.in->fromSource()) {  // every record's range in one request; the host merges neighbours
        std::vector<byteRange> ranges(size_t(b - a));
        for (int32_t t = a; t < b; ++t)
            ranges[size_t(t - a)] = {position(t, first), size_t(span), dst + size_t(t - a) * n};
        guarded(a, b, first, n, [&] { f_.in->readRanges(ranges); });
        return;
    }
    guarded(a, b, first, n, [&] {
        if (stride <= chunkedStrideBytes && stride >= span) {
            const int32_t perChunk = int32_t(std::clamp<int64_t>(chunkBytes / stride, 1, b - a));
            std::vector<uint8_t> buffer(size_t((perChunk - 1) * stride + span));
            float* out = dst;
            for (int32_t t0 = a; t0 < b; t0 += perChunk) {
                const int32_t k = std::min(perChunk, b - t0);
                f_.in->readAt(position(t0, first), buffer.data(), size_t((k - 1) * stride + span));
                for (int32_t i = 0; i < k; ++i, out += n) std::memcpy(out, buffer.data() + i * stride, size_t(span));
            }
            return;
        }
        float* out = dst;
        for (int32_t t = a; t < b; ++t, out += n) f_.in->readAt(position(t, first), out, size_t(span));
    });
}

void recordReader::readEachWidened(int32_t a, int32_t b, int64_t first, size_t n, double* dst, bool markerAsNan) const {
    if (b <= a || n == 0) return;
    const int64_t span = 4 * int64_t(n);
    if (f_.in->fromSource()) return readEachInRounds(a, b, first, n, dst, markerAsNan, sourceRoundValues);
    if (span > gatheredPieceBytes) {  // a read per record costs little beside its values
        for (int32_t t = a; t < b; ++t, dst += n) readWidened(t, first, n, dst, markerAsNan);
        return;
    }
    const auto widened = [&](const uint8_t* bytes, size_t k, size_t m) {
        widenValues(reinterpret_cast<const float*>(bytes), m * n, dst + k * n, markerAsNan);
    };
    if (gathered(a, b, first, n, widened)) return;
    readEachInRounds(a, b, first, n, dst, markerAsNan, pieceValues);
}

void recordReader::readEachInRounds(int32_t a, int32_t b, int64_t first, size_t n, double* dst, bool markerAsNan,
                                    size_t roundValues) const {
    const int32_t perRound = int32_t(std::clamp<int64_t>(int64_t(roundValues / n), 1, b - a));
    std::vector<float> piece(size_t(perRound) * n);
    for (int32_t t0 = a; t0 < b; t0 += perRound, dst += size_t(perRound) * n) {
        const int32_t t1 = std::min(b, t0 + perRound);
        readEach(t0, t1, first, n, piece.data());
        widenValues(piece.data(), size_t(t1 - t0) * n, dst, markerAsNan);
    }
}

void recordReader::readWidened(int32_t t, int64_t first, size_t n, float* dst, bool markerAsNan) const {
    if (n == 0) return;
    requireEachWithin(t, t + 1, first, n, checkedSize());
    guarded(t, t + 1, first, n, [&] {
        for (size_t done = 0; done < n;) {
            const size_t k = markerAsNan ? std::min(pieceValues, n - done) : n - done;
            f_.in->readAt(position(t, first + int64_t(done)), dst + done, 4 * k);
            widenValues(dst + done, k, dst + done, markerAsNan);
            done += k;
        }
    });
}

void recordReader::readEachWidened(int32_t a, int32_t b, int64_t first, size_t n, float* dst, bool markerAsNan) const {
    if (b <= a || n == 0) return;
    if (4 * int64_t(n) > gatheredPieceBytes) {
        for (int32_t t = a; t < b; ++t, dst += n) readWidened(t, first, n, dst, markerAsNan);
        return;
    }
    readEach(a, b, first, n, dst);
    widenValues(dst, size_t(b - a) * n, dst, markerAsNan);
}

}  // namespace nexolt
