#include "result/aggregate_reads.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "result/item_reads.h"
#include "result/record_reader.h"
#include "result/result_file.h"
#include "support/host_arrays.h"
#include "support/kest_exception.h"
#include "support/parallel.h"
#include "support/strings.h"

namespace nexolt {

namespace {

bool wet(float v) { return v != missingValue && !std::isnan(v); }

// One column, bottom cell first: one pass without branches on the values (columns
// differ cell by cell, so branches would be mispredicted), then the highest wet
// cell grown by the level.
double columnAverage(const float* values, const layerColumn& column, double level) {
    double sum = 0.0, total = 0.0, topValue = 0.0, topHeight = 0.0;
    bool any = false;
    for (int32_t k = 0; k < column.count; ++k) {
        const bool w = wet(values[k]);
        const double v = w ? double(values[k]) : 0.0;
        const double h = w ? column.height(k) : 0.0;
        sum += v * h;
        total += h;
        topValue = w ? v : topValue;
        topHeight = w ? h : topHeight;
        any = any || w;
    }
    if (!any) return double(missingValue);
    if (level != 0.0) {
        const double grown = std::max(topHeight + level, 0.0) - topHeight;
        sum += topValue * grown;
        total += grown;
    }
    return total > 0.0 ? sum / total : double(missingValue);
}

void requireLength(const nxResultFile& f, int32_t item, int32_t length, const char* what) {
    const int32_t has = f.itemLengthVec[size_t(item)];
    if (has == length) return;
    throw KestException("nxResultFile::readDepthAverage item " + num2str(item) + " has " + num2str(has) +
                            " values per timestep, not one per " + what + " (" + num2str(length) + ").",
                        errorKind::unsupportedFormat);
}

double levelOf(std::span<const float> eta, size_t e) { return eta.empty() || !wet(eta[e]) ? 0.0 : double(eta[e]); }

}  // namespace

void depthAverage(const nxMesh3D& m, std::span<const float> cells, std::span<const float> eta, double* out) {
    const size_t nElems = size_t(std::max(m.mesh.nElems, 0));
    for (size_t e = 0; e < nElems; ++e) {
        out[e] = columnAverage(cells.data() + m.firstCell[e], m.elemColumn(e), levelOf(eta, e));
    }
}

namespace {

struct piece {
    size_t e0, e1;  // elements [e0, e1)
};

// Runs of whole columns of at most pieceValues cells (a column longer than that alone).
std::vector<piece> pieces(const nxMesh3D& m, size_t pieceValues) {
    std::vector<piece> out;
    const size_t nElems = size_t(std::max(m.mesh.nElems, 0));
    for (size_t e0 = 0; e0 < nElems;) {
        size_t e1 = e0 + 1;
        while (e1 < nElems && size_t(m.lastCell[e1] + 1 - m.firstCell[e0]) <= pieceValues) ++e1;
        out.push_back({e0, e1});
        e0 = e1;
    }
    return out;
}

// Values per piece: a piece stays in cache between its read and its sums.
constexpr size_t pieceValues = 64 * 1024;
// Pieces per thread at least: a record of a million values or more is shared.
constexpr int64_t piecesPerThread = 16;

}  // namespace

size_t readDepthAverage(const nxResultFile& f, int32_t item, int32_t timestep, int32_t etaItem, int threads,
                        double* out, std::string_view exportName) {
    const nxMesh3D& m = f.mesh3D();
    const size_t nElems = outputArray(out, size_t(std::max(m.mesh.nElems, 0)), exportName).size();
    checkedItemReadLength(f, item);
    requireLength(f, item, m.nCells, "cell");
    std::vector<float> eta;
    if (etaItem >= 0) {
        checkedItemReadLength(f, etaItem);
        requireLength(f, etaItem, m.mesh.nElems, "element");
        eta.resize(nElems);
    }
    const auto set = f.readingSet();
    const openedSet::place p = set->locate(timestep);
    if (etaItem >= 0) recordReader(*set, p.file).read(p.local, f.sumItemLengths(etaItem), eta.size(), eta.data());
    const recordReader records(*set, p.file);
    const int64_t itemStart = f.sumItemLengths(item);
    // Runs of whole columns; threads share a large record (positioned reads of
    // one file run in parallel), since the sums cost more than the read.
    const std::vector<piece> runs = pieces(m, pieceValues);
    parallelFor(int64_t(runs.size()), threads, piecesPerThread, [&](int64_t begin, int64_t end) {
        std::vector<float> buffer;
        for (int64_t k = begin; k < end; ++k) {
            const piece r = runs[size_t(k)];
            const int32_t first = m.firstCell[r.e0];
            const size_t n = size_t(m.lastCell[r.e1 - 1] + 1 - first);
            buffer.resize(n);
            records.read(p.local, itemStart + first, n, buffer.data());
            for (size_t e = r.e0; e < r.e1; ++e) {
                out[e] = columnAverage(buffer.data() + (m.firstCell[e] - first), m.elemColumn(e), levelOf(eta, e));
            }
        }
    });
    return nElems;
}

namespace {

void accumulateValues(const float* values, size_t n, size_t at, const runningStats& s) {
    for (size_t i = 0; i < n; ++i) {
        if (!wet(values[i])) continue;
        const size_t k = at + i;
        const double v = double(values[i]);
        if (s.count) ++s.count[k];
        if (s.min && !(s.min[k] <= v)) s.min[k] = v;  // also replaces NaN
        if (s.max && !(s.max[k] >= v)) s.max[k] = v;
        if (!s.sum && !s.sumSq) continue;
        const double d = s.shift ? v - s.shift[k] : v;
        if (s.sum) s.sum[k] += d;
        if (s.sumSq) s.sumSq[k] += d * d;
    }
}

}  // namespace

int32_t accumulateRecord(const nxResultFile& f, int32_t item, int32_t timestep, const runningStats& s, int threads) {
    const int32_t length = checkedItemReadLength(f, item);
    const auto set = f.readingSet();
    const openedSet::place p = set->locate(timestep);
    const recordReader records(*set, p.file);
    const int64_t itemStart = f.sumItemLengths(item);
    // Threads share a large record, each piece updating its own range of the arrays.
    const size_t n = size_t(std::max(length, 0));
    const int64_t nPieces = int64_t((n + pieceValues - 1) / pieceValues);
    parallelFor(nPieces, threads, piecesPerThread, [&](int64_t begin, int64_t end) {
        std::vector<float> buffer;
        for (int64_t k = begin; k < end; ++k) {
            const size_t at = size_t(k) * pieceValues, m = std::min(pieceValues, n - at);
            buffer.resize(m);
            records.read(p.local, itemStart + int64_t(at), m, buffer.data());
            accumulateValues(buffer.data(), m, at, s);
        }
    });
    return length;
}

}  // namespace nexolt
