/*
 * Answers series, layer and profile requests on EMB files by turning an item, an element and a
 * layer into a run of value numbers inside each record. The checks on format, item and range come
 * before outputArray is asked for the destination, and the number of doubles placed there is
 * returned. The series reads cut their time range into pieces per file with walkSet, while the
 * single-timestep reads locate one file themselves. A call takes one set and holds it to the end,
 * so a refresh meanwhile does not change the files it reads.
 */
#include "result/series_reads.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "pyNexolt.h"
#include "result/item_reads.h"
#include "result/layer_reads.h"
#include "result/record_reader.h"
#include "result/result_file.h"
#include "result/widen.h"
#include "support/host_arrays.h"
#include "support/kest_exception.h"
#include "support/parallel.h"
#include "support/strings.h"

namespace nexolt {

namespace {

constexpr int32_t surfaceLayer = NX_SURFACE_LAYER;
constexpr int32_t bottomLayerCode = NX_BOTTOM_LAYER;
// The comparison is made in double, so NX_MISSING has to be the float32 value widened exactly; the
// double nearest to -1.0e-30 is a different number and would fail here.
static_assert(NX_MISSING == double(missingValue), "the header's marker is the stored one");

// The series, layer and profile reads work on EMB files only.
void requireEMB(const nxResultFile& f, std::string_view read) {
    if (f.fileFmt == fileFmtEnum::EMB) return;
    if (f.fileFmt == fileFmtEnum::EMT)
        throw KestException("nxResultFile::" + std::string(read) + " Not implemented for TEXT1 files.",
                            errorKind::unsupportedFormat);
    refuseUndefinedFormat(read);
}

// A column has the layers bottomLayer[e] to nLayers - 1, so with 10 layers and bottom layer 3 it
// has 7 cells.
int32_t columnHeight(const nxMesh3D& m3, int32_t e) { return m3.nLayers - m3.bottomLayer[size_t(e)]; }

// The values a read takes from an item must lie inside it.
void requireValuesInItem(const nxResultFile& f, int32_t item, int64_t first, int64_t n, std::string_view read) {
    const int32_t length = f.itemLengthVec[size_t(item)];
    // With 100 values, first 95 and n 5 end exactly at 100 and pass; n 6 throws and names values
    // 95 to 100.
    if (first >= 0 && first + n <= length) return;
    throw KestException("nxResultFile::" + std::string(read) + " item " + num2str(item) + " has " + num2str(length) +
                            " values per timestep; the read needs values " + std::to_string(first) + " to " +
                            std::to_string(first + n - 1) + ".",
                        errorKind::outOfRange);
}

// Accepts the element's own layers and everything from surfaceLayer up. With 10 layers, bottom 3
// and a surfaceLayer above 10, layers 3 to 9 pass while 2 and 10 throw.
void requireLayerInColumn(const nxMesh3D& m3, int32_t e, int32_t layer) {
    const int32_t bottom = m3.bottomLayer[size_t(e)];
    if (layer < bottom)
        throw KestException("Layer " + num2str(layer) + " is below bottom. There are " + num2str(m3.nLayers - bottom) +
                                " layers in element " + num2str(e) + ", numbered (bottom) " + num2str(bottom) + " to " +
                                num2str(m3.nLayers - 1) + " (surface).",
                            errorKind::outOfRange);
    if (layer >= m3.nLayers && layer < surfaceLayer)
        throw KestException("Layer " + num2str(layer) + " is above the surface. There are " + num2str(m3.nLayers) +
                                " layers, numbered (bottom) 0 to " + num2str(m3.nLayers - 1) + " (surface); " +
                                num2str(surfaceLayer) + " or above asks for the surface value.",
                            errorKind::outOfRange);
}

// The topmost value of a column (bottom value first) that is not the missing marker.
float surfaceValue(const float* column, size_t height) {
    // For height 3 the loop tests column[2] and column[1]; column[0] is returned untested, so a
    // column of markers throughout gives the marker. The column must hold at least one value.
    for (size_t k = height; k-- > 1;)
        if (column[k] != missingValue) return column[k];
    return column[0];
}

// Resolves [from, to) against the set, before anything is allocated for it;
// a negative `to` means the end of the set.
void resolveRange(const openedSet& set, int32_t from, int32_t& to, std::string_view read) {
    if (from < 0)
        throw KestException("nxResultFile::" + std::string(read) + " negative timeStepFrom (" + num2str(from) + ").",
                            errorKind::outOfRange);
    if (to < 0) {
        set.requireHeadersIntact();
        to = int32_t(std::min<int64_t>(set.total(), std::numeric_limits<int32_t>::max()));
    } else if (to > set.total()) {
        throw KestException("Invalid timeStepTo", errorKind::outOfRange);
    }
    // Equal bounds pass and make an empty read. With a negative `to`, a `from` beyond the end of
    // the set is caught only here, once `to` is known.
    if (from > to) throw KestException("timeStepFrom>timeStepTo", errorKind::outOfRange);
}

// Files of a source read at once by a series: the host fetches each file's
// ranges in one request, so the files' requests go out together.
constexpr int sourceFilesAtOnce = 16;

// Calls read(records, a, b, firstOutputIndex) for the local range [a, b) of
// each file of the set that [from, to) touches: in timestep order, or, for
// files of a source, several at once (a failure reported as the first
// failing file's, as in order).
template <class PerFile>
void walkSet(const openedSet& set, int32_t from, int32_t to, PerFile&& read) {
    // Returns before locate(from), which for an empty range could be asked for the timestep just
    // past the end.
    if (from >= to) return;
    const int64_t n = set.perFile();
    if (!set.file(set.locate(from).file).in->fromSource()) {  // local files: one after the other, as cheap as it gets
        for (size_t k = set.locate(from).file; k < set.files() && int64_t(k) * n < to; ++k) {
            const int64_t start = int64_t(k) * n;
            // Example with 10 timesteps per file, from 7 and to 23: file 0 gives [7, 10) at output
            // 0, file 1 gives [0, 10) at 3, and file 2 gives [0, 3) at 13, 16 timesteps in all.
            const int32_t a = int32_t(std::max<int64_t>(from - start, 0));
            // The file's own count is a bound too, since it may differ from perFile(); the test a
            // < b then drops pieces left empty.
            const int32_t b = int32_t(std::min<int64_t>(to - start, set.file(k).nTimesteps));
            if (a < b) read(recordReader(set, k), a, b, size_t(start + a - from));
        }
        return;
    }
    struct part {
        size_t file;
        int32_t a, b;
        size_t at;
    };
    std::vector<part> parts;
    for (size_t k = set.locate(from).file; k < set.files() && int64_t(k) * n < to; ++k) {
        const int64_t start = int64_t(k) * n;
        const int32_t a = int32_t(std::max<int64_t>(from - start, 0));
        const int32_t b = int32_t(std::min<int64_t>(to - start, set.file(k).nTimesteps));
        if (a < b) parts.push_back({k, a, b, size_t(start + a - from)});
    }
    const auto run = [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; ++p) {
            const part& q = parts[size_t(p)];
            // A recordReader caches the file size and belongs to one thread, so each piece gets
            // its own. The pieces carry separate output positions, so they can finish in any
            // order.
            read(recordReader(set, q.file), q.a, q.b, q.at);
        }
    };
    parallelFor(int64_t(parts.size()), std::min(int(parts.size()), sourceFilesAtOnce), 1, run);
}

}  // namespace

size_t readTimeSeries(const nxResultFile& f, int32_t item, int32_t element, int32_t layer, int32_t from, int32_t to,
                      double* out, std::string_view exportName) {
    constexpr std::string_view read = "readTimeSeries";
    requireEMB(f, read);
    requireItem(f, item, read);
    requireElement(f, element, read);
    const nxMesh3D& m3 = f.mesh3D();
    requireLayerInColumn(m3, element, layer);

    // An item with one value per cell is 3D. Any other is read as one value per element, and the
    // layer, though checked above, does not change which value is read.
    const bool is3D = f.itemLengthVec[size_t(item)] == m3.nCells;
    const bool surface = is3D && layer >= surfaceLayer;
    const int32_t bottom = m3.bottomLayer[size_t(element)];
    // With firstCell 40 and bottom layer 3, layer 5 is value 42. A surface read starts at 40 and
    // takes the whole column, because the topmost value present may differ between timesteps.
    const int64_t first =
        is3D ? int64_t(m3.firstCell[size_t(element)]) + (surface ? 0 : layer - bottom) : int64_t(element);
    const size_t span = surface ? size_t(columnHeight(m3, element)) : 1;
    requireValuesInItem(f, item, first, int64_t(span), read);
    const auto set = f.readingSet();
    resolveRange(*set, from, to, read);
    const std::span<double> dst = outputArray(out, size_t(to - from), exportName);

    // One value per timestep, widened straight from what the read fetched.
    const int64_t itemStart = f.sumItemLengths(item);
    walkSet(*set, from, to, [&](const recordReader& records, int32_t a, int32_t b, size_t at) {
        if (!surface) {
            records.readEachWidened(a, b, itemStart + first, 1, dst.data() + at, false);
            return;
        }
        std::vector<float> columns(size_t(b - a) * span);  // per file: files may be read at once
        records.readEach(a, b, itemStart + first, span, columns.data());
        // Columns lie one after another, bottom value first: with span 7, the column of timestep 2
        // starts at 14.
        for (size_t t = 0; t < size_t(b - a); ++t) dst[at + t] = widen(surfaceValue(columns.data() + t * span, span));
    });
    return dst.size();
}

size_t readTimeSeriesProfile(const nxResultFile& f, int32_t item, int32_t element, int32_t from, int32_t to,
                             double* out, std::string_view exportName) {
    constexpr std::string_view read = "readTimeSeriesProfile";
    requireEMB(f, read);
    requireItem(f, item, read);
    const nxMesh3D& m3 = f.mesh3D();
    if (f.itemLengthVec[size_t(item)] != m3.nCells)
        throw KestException("readTimeSeriesProfile only supports 3D items. Use readTimeSeries for 2D items.",
                            errorKind::unsupportedFormat);
    requireElement(f, element, read);
    const auto set = f.readingSet();
    resolveRange(*set, from, to, read);

    const size_t c = size_t(columnHeight(m3, element));
    // A timestep takes c values, the element's own column height, so row length differs between
    // elements; readProfile gives nLayers values instead.
    const std::span<double> dst = outputArray(out, c * size_t(to - from), exportName);
    const int64_t first = f.sumItemLengths(item) + int64_t(m3.firstCell[size_t(element)]);
    walkSet(*set, from, to, [&](const recordReader& records, int32_t a, int32_t b, size_t at) {
        // `at` counts timesteps, so it is scaled by c: with c 7, a piece at output timestep 3
        // starts at value 21.
        records.readEachWidened(a, b, first, c, dst.data() + at * c, false);
    });
    return dst.size();
}

size_t readLayer(const nxResultFile& f, int32_t item, int32_t timestep, int32_t layer, double* out,
                 std::string_view exportName, int threads) {
    constexpr std::string_view read = "readLayer";
    requireEMB(f, read);
    const nxMesh3D& m3 = f.mesh3D();
    if (m3.layerType != 0)
        throw KestException("nxResultFile::readLayer unsupported layerType.", errorKind::unsupportedFormat);
    requireItem(f, item, read);
    // Only the range of the whole mesh is checked; unlike in requireLayerInColumn, a layer below
    // some element's bottom is let through to gatherLayers.
    if (layer < bottomLayerCode || (layer >= m3.nLayers && layer < surfaceLayer))
        throw KestException("nxResultFile::readLayer layer " + num2str(layer) + " does not exist; there are " +
                                num2str(m3.nLayers) + " layers, numbered (bottom) 0 to " + num2str(m3.nLayers - 1) +
                                " (surface); " + num2str(surfaceLayer) + " or above asks for the surface value, " +
                                num2str(bottomLayerCode) + " for each element's bottom.",
                            errorKind::outOfRange);
    const int32_t nElems = m3.mesh.nElems;
    const bool is2D = f.itemLengthVec[size_t(item)] == nElems;
    if (!is2D) requireValuesInItem(f, item, 0, m3.nCells, read);

    const auto set = f.readingSet();
    // The local timestep serves the 2D read only; gatherLayers gets the global one, as the range
    // [timestep, timestep + 1).
    const openedSet::place p = set->locate(timestep);
    const std::span<double> dst = outputArray(out, size_t(std::max(nElems, 0)), exportName);
    const recordReader records(*set, p.file);
    const int64_t itemStart = f.sumItemLengths(item);
    if (is2D) {
        // The values already lie in element order, so one read fills the output, whatever layer
        // was asked for.
        records.readWidened(p.local, itemStart, dst.size(), dst.data());
        return dst.size();
    }
    // Runs of whole columns read one at a time, each picked while in cache.
    gatherLayers(f, *set, item, layerSelection{timestep, timestep + 1, layer, layer + 1, 0, nElems}, false, threads,
                 dst.data());
    return dst.size();
}

size_t readProfile(const nxResultFile& f, int32_t item, int32_t timestep, int32_t element, double* out,
                   std::string_view exportName) {
    constexpr std::string_view read = "readProfile";
    requireEMB(f, read);
    requireItem(f, item, read);
    requireElement(f, element, read);
    const nxMesh3D& m3 = f.mesh3D();
    const int32_t bottom = m3.bottomLayer[size_t(element)];
    const int32_t c = columnHeight(m3, element);
    const int64_t first = m3.firstCell[size_t(element)];
    requireValuesInItem(f, item, first, c, read);

    const auto set = f.readingSet();
    const openedSet::place p = set->locate(timestep);
    const std::span<double> dst = outputArray(out, size_t(std::max(m3.nLayers, 0)), exportName);
    // Only the c values from `bottom` up are read below. With 10 layers and bottom 3, places 3 to
    // 9 are filled and 0 to 2 keep this zero, so place k of the output is layer k.
    std::fill(dst.begin(), dst.end(), 0.0);
    const recordReader records(*set, p.file);
    records.readWidened(p.local, f.sumItemLengths(item) + first, size_t(c), dst.data() + bottom);
    return dst.size();
}

}  // namespace nexolt
