#include "result/block_reads.h"

#include <vector>

#include "pyNexolt.h"
#include "result/item_reads.h"
#include "result/record_reader.h"
#include "result/result_file.h"
#include "support/host_arrays.h"
#include "support/kest_exception.h"
#include "support/parallel.h"
#include "support/strings.h"

namespace nexolt {

namespace {

// Below this many values a block is read on the caller's thread: it takes
// about a millisecond, where starting threads costs a good part of that.
constexpr int64_t parallelValues = int64_t(1) << 20;

// The timesteps of a block that lie in one file of the set.
struct filePart {
    size_t file;
    int32_t localFrom;
    int32_t localTo;
    int64_t row;  // the block's row of localFrom
};

std::vector<filePart> splitAtFiles(const openedSet& set, int32_t from, int32_t to) {
    std::vector<filePart> parts;
    for (int32_t t = from; t < to;) {
        const openedSet::place p = set.locate(t);
        const int32_t inFile = set.file(p.file).nTimesteps - p.local;
        const int32_t n = std::min(to - t, std::max(inFile, 1));
        parts.push_back({p.file, p.local, p.local + n, int64_t(t - from)});
        t += n;
    }
    return parts;
}

void readPart(const openedSet& set, const filePart& part, int64_t first, size_t width, bool markerAsNan, double* out) {
    const recordReader records(set, part.file);
    records.readEachWidened(part.localFrom, part.localTo, first, width, out + size_t(part.row) * width, markerAsNan);
}

void requireValueRange(const nxResultFile& f, int32_t item, valueRange values, std::string_view exportName) {
    const int32_t length = f.itemLengthVec[size_t(item)];
    if (values.first >= 0 && values.first <= values.end && values.end <= length) return;
    throw KestException(std::string(exportName) + ": the values " + std::to_string(values.first) + " to " +
                            std::to_string(values.end) + " are no range of the " + num2str(length) +
                            " values of item " + num2str(item) + " (the end is exclusive).",
                        errorKind::outOfRange);
}

void requireReadFlags(int32_t flags, std::string_view exportName) {
    if ((flags & ~NX_READ_MISSING_AS_NAN) != 0)
        throw KestException(std::string(exportName) + ": unknown flags " + std::to_string(flags) + ".",
                            errorKind::outOfRange);
}

}  // namespace

int32_t readItemBlock(const nxResultFile& f, int32_t item, int32_t from, int32_t to, std::optional<valueRange> range,
                      int32_t flags, int threads, double* out, std::string_view exportName) {
    requireReadFlags(flags, exportName);
    const int32_t length = checkedItemReadLength(f, item);
    const valueRange values = range.value_or(valueRange{0, length});
    requireValueRange(f, item, values, exportName);
    const size_t width = size_t(values.end - values.first);
    const std::span<double> dst =
        outputArray(out, width > 0 && to > from ? size_t((int64_t(to) - from) * int64_t(width)) : 0, exportName);
    if (from < 0 || to < from)
        throw KestException(std::string(exportName) + ": the timesteps " + num2str(from) + " to " + num2str(to) +
                                " are no range (the end is exclusive).",
                            errorKind::outOfRange);
    const auto set = f.readingSet();
    if (to == from) return 0;
    set->locate(to - 1);  // a range beyond the set fails before anything is filled
    const int64_t first = f.sumItemLengths(item) + values.first;
    const std::vector<filePart> parts = splitAtFiles(*set, from, to);
    // Each thread takes consecutive parts and stops at its first failure, and
    // the lowest thread's failure is the one reported: that of the first
    // failing timestep, as in a serial read.
    const bool markerAsNan = (flags & NX_READ_MISSING_AS_NAN) != 0;
    const int used = int64_t(to - from) * int64_t(width) < parallelValues ? 1 : threads;
    parallelFor(int64_t(parts.size()), used, 1, [&](int64_t a, int64_t b) {
        for (int64_t k = a; k < b; ++k) readPart(*set, parts[size_t(k)], first, width, markerAsNan, dst.data());
    });
    return to - from;
}

}  // namespace nexolt
