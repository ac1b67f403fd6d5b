#include "result/block_reads.h"

#include <algorithm>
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
// Values a thread takes at a time of a block it shares: records longer than
// this are split along their values, shorter ones grouped by timesteps.
constexpr int64_t taskValues = int64_t(1) << 18;

// Part of a block read by one call of a record reader: the timesteps
// [localFrom, localTo) of one file of the set, the values [col0, col1) of the
// selection in each (a task of several timesteps has all of them).
struct blockTask {
    size_t file;
    int32_t localFrom;
    int32_t localTo;
    int64_t row;  // the block's row of localFrom
    int64_t col0;
    int64_t col1;
};

// The tasks of a block in timestep order, each file's timesteps apart, so that
// the first failing task is that of the first failing timestep.
std::vector<blockTask> splitBlock(const openedSet& set, int32_t from, int32_t to, int64_t width, int threads) {
    std::vector<blockTask> tasks;
    // More tasks than threads: a thread that the machine's other work slows
    // leaves its share to the others.
    const int64_t columns = threads > 1 ? std::max<int64_t>(width / taskValues, 1) : 1;
    const int32_t rows = threads > 1 && columns == 1
                             ? int32_t(std::clamp<int64_t>(taskValues / std::max<int64_t>(width, 1), 1, to - from))
                             : std::max(to - from, 1);
    for (int32_t t = from; t < to;) {
        const openedSet::place p = set.locate(t);
        const int32_t inFile = set.file(p.file).nTimesteps - p.local;
        const int32_t n = std::min(to - t, std::max(inFile, 1));
        for (int32_t k = 0; k < n;) {
            const int32_t m = columns > 1 ? 1 : std::min(rows, n - k);
            for (int64_t c = 0; c < columns; ++c)
                tasks.push_back({p.file, p.local + k, p.local + k + m, int64_t(t - from + k), width * c / columns,
                                 width * (c + 1) / columns});
            k += m;
        }
        t += n;
    }
    return tasks;
}

template <class T>
void readTask(const openedSet& set, const blockTask& task, int64_t first, int64_t width, bool markerAsNan, T* out) {
    const recordReader records(set, task.file);
    T* dst = out + task.row * width + task.col0;
    const size_t n = size_t(task.col1 - task.col0);
    if (task.col1 - task.col0 == width)
        records.readEachWidened(task.localFrom, task.localTo, first, n, dst, markerAsNan);
    else
        records.readWidened(task.localFrom, first + task.col0, n, dst, markerAsNan);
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

template <class T>
int32_t readBlock(const nxResultFile& f, int32_t item, int32_t from, int32_t to, std::optional<valueRange> range,
                  int32_t flags, int threads, T* out, std::string_view exportName) {
    requireReadFlags(flags, exportName);
    const int32_t length = checkedItemReadLength(f, item);
    const valueRange values = range.value_or(valueRange{0, length});
    requireValueRange(f, item, values, exportName);
    const int64_t width = values.end - values.first;
    const size_t count = width > 0 && to > from ? size_t((int64_t(to) - from) * width) : 0;
    if (count > 0) required(out, exportName, "the output array");
    if (from < 0 || to < from)
        throw KestException(std::string(exportName) + ": the timesteps " + num2str(from) + " to " + num2str(to) +
                                " are no range (the end is exclusive).",
                            errorKind::outOfRange);
    const auto set = f.readingSet();
    if (to == from) return 0;
    set->locate(to - 1);  // a range beyond the set fails before anything is filled
    if (width == 0) return to - from;
    const int64_t first = f.sumItemLengths(item) + values.first;
    // Large blocks are shared among threads: records along their values, short
    // ones by runs of timesteps. Tasks are in timestep order, and the lowest
    // failing task's error is the one reported: that of the first failing
    // timestep, as in a serial read.
    const bool markerAsNan = (flags & NX_READ_MISSING_AS_NAN) != 0;
    const int used = int64_t(count) < parallelValues ? 1 : std::max(threads, 1);
    const std::vector<blockTask> tasks = splitBlock(*set, from, to, width, used);
    parallelTasks(int64_t(tasks.size()), used,
                  [&](int64_t k) { readTask(*set, tasks[size_t(k)], first, width, markerAsNan, out); });
    return to - from;
}

}  // namespace

int32_t readItemBlock(const nxResultFile& f, int32_t item, int32_t from, int32_t to, std::optional<valueRange> range,
                      int32_t flags, int threads, double* out, std::string_view exportName) {
    return readBlock(f, item, from, to, range, flags, threads, out, exportName);
}

int32_t readItemBlock(const nxResultFile& f, int32_t item, int32_t from, int32_t to, std::optional<valueRange> range,
                      int32_t flags, int threads, float* out, std::string_view exportName) {
    return readBlock(f, item, from, to, range, flags, threads, out, exportName);
}

}  // namespace nexolt
