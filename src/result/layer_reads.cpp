/*
 * Gathers layers of many elements by cutting the elements into runs of whole columns, reading each
 * run once per timestep and picking every wanted layer from that buffer. readLayerBlock makes the
 * checks and gatherLayers relies on them. Tasks share the opened set and the mesh, but each has
 * its own buffer and writes its own places in the output, so they need no lock on it.
 */
#include "result/layer_reads.h"

#include <algorithm>
#include <limits>
#include <string>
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

// Cells read at a time: a run of columns stays in cache between its read and its picks.
constexpr int64_t pieceValues = 64 * 1024;
// Cells of a block below which one thread reads it.
constexpr int64_t parallelValues = int64_t(1) << 20;

// A run holds at least one element, which lets gatherLayers use e1 - 1 as its last one.
struct columnRun {
    int32_t e0, e1;  // elements [e0, e1)
};

// Runs of whole columns (of elements, for a 2-D item) of at most pieceValues values.
std::vector<columnRun> columnRuns(const nxMesh3D& m, int32_t e0, int32_t e1, bool is2D) {
    std::vector<columnRun> out;
    const auto first = [&](int32_t e) { return is2D ? int64_t(e) : int64_t(m.firstCell[size_t(e)]); };
    const auto last = [&](int32_t e) { return is2D ? int64_t(e) : int64_t(m.lastCell[size_t(e)]); };
    for (int32_t a = e0; a < e1;) {
        // Taking the first element untested keeps the loop moving, and a column longer than
        // pieceValues becomes a run of its own. For a 2-D item, 150000 elements split into runs of
        // 65536, 65536 and 18928.
        int32_t b = a + 1;
        while (b < e1 && last(b) + 1 - first(a) <= pieceValues) ++b;
        out.push_back({a, b});
        a = b;
    }
    return out;
}

// The topmost value of a column (bottom value first) that is not the missing marker.
float surfaceOf(const float* column, int32_t height) {
    // The loop stops above index 0 and the bottom value is returned untested, so a column of
    // markers alone yields the marker. With height 3 and only the bottom value present, indices 2
    // and 1 are passed over and column[0] is returned.
    for (int32_t k = height; k-- > 1;)
        if (column[k] != missingValue) return column[k];
    return column[0];
}

// The two codes must be handled before the subtraction, as they are not positions in the column.
// For a plain layer and bottom 3, layer 5 reads column[2] and layer 2 gives the marker. The upper
// end needs no test because requireSelection keeps plain layers below nLayers.
float layerValue(const float* column, int32_t bottom, int32_t height, int32_t layer) {
    if (layer == NX_BOTTOM_LAYER) return column[0];
    if (layer >= NX_SURFACE_LAYER) return surfaceOf(column, height);
    return layer < bottom ? missingValue : column[layer - bottom];
}

template <class T>
T stored(float v, bool markerAsNan) {
    // The comparison is made on the float before it is converted to T. It catches stored markers
    // and those layerValue supplies below a column alike.
    return markerAsNan && v == missingValue ? std::numeric_limits<T>::quiet_NaN() : T(v);
}

void requireSelection(const nxResultFile& f, const layerSelection& s, std::string_view exportName) {
    const nxMesh3D& m3 = f.mesh3D();
    const std::string name(exportName);
    // A code stands for a single output layer, hence the demand that end is first + 1. Numbers
    // above NX_SURFACE_LAYER count as the surface too, as in layerValue.
    const bool code = (s.first == NX_BOTTOM_LAYER || s.first >= NX_SURFACE_LAYER) && s.end == s.first + 1;
    // Empty ranges pass: with 10 layers, 0 to 10 and 4 to 4 are accepted, while 4 to 11 is
    // refused.
    if (!code && !(s.first >= 0 && s.first <= s.end && s.end <= m3.nLayers))
        throw KestException(name + ": the layers " + num2str(s.first) + " to " + num2str(s.end) +
                                " are neither a range of the " + num2str(m3.nLayers) +
                                " layers (the end is exclusive) nor one of the layers " + num2str(NX_BOTTOM_LAYER) +
                                " (bottom) and " + num2str(NX_SURFACE_LAYER) + " (surface).",
                            errorKind::outOfRange);
    if (!(s.elemFirst >= 0 && s.elemFirst <= s.elemEnd && s.elemEnd <= m3.mesh.nElems))
        throw KestException(name + ": the elements " + num2str(s.elemFirst) + " to " + num2str(s.elemEnd) +
                                " are no range of the " + num2str(m3.mesh.nElems) + " elements (the end is exclusive).",
                            errorKind::outOfRange);
    // Only the order is checked here; readLayerBlock tests the upper end by locating the last
    // timestep in the set.
    if (s.from < 0 || s.to < s.from)
        throw KestException(name + ": the timesteps " + num2str(s.from) + " to " + num2str(s.to) +
                                " are no range (the end is exclusive).",
                            errorKind::outOfRange);
}

}  // namespace

template <class T>
void gatherLayers(const nxResultFile& f, const openedSet& set, int32_t item, const layerSelection& s, bool markerAsNan,
                  int threads, T* out) {
    const nxMesh3D& m = f.mesh3D();
    // When cells and elements are equal in number the item counts as 2-D here, whereas
    // readItemDataElems takes it as 3-D.
    const bool is2D = f.itemLengthVec[size_t(item)] == m.mesh.nElems;
    const std::vector<columnRun> runs = columnRuns(m, s.elemFirst, s.elemEnd, is2D);
    const int64_t nRuns = int64_t(runs.size()), nLayersOut = s.end - s.first, nElems = s.elemEnd - s.elemFirst;
    const int64_t itemStart = f.sumItemLengths(item);
    const auto firstValue = [&](int32_t e) { return is2D ? int64_t(e) : int64_t(m.firstCell[size_t(e)]); };
    const auto endValue = [&](int32_t e) { return is2D ? int64_t(e) + 1 : int64_t(m.lastCell[size_t(e)]) + 1; };
    // An empty selection has no last element to look up, so it counts as 0 cells.
    const int64_t cells = s.elemEnd > s.elemFirst ? endValue(s.elemEnd - 1) - firstValue(s.elemFirst) : 0;
    // The threshold applies to all timesteps together: 100000 cells at 10 timesteps stay on one
    // thread, at 11 they pass 1048576 and use `threads`.
    const int used = (s.to - s.from) * cells < parallelValues ? 1 : threads;
    // Tasks in timestep order, so that the first failing task is that of the
    // first failing timestep on any number of threads.
    parallelTasks((s.to - s.from) * nRuns, used, [&](int64_t k) {
        std::vector<float> buffer;
        {
            // With 3 runs and from = 10, task 7 is timestep 12 and run 1.
            const int32_t t = s.from + int32_t(k / nRuns);
            const columnRun r = runs[size_t(k % nRuns)];
            const int64_t v0 = firstValue(r.e0);
            const int64_t v1 = endValue(r.e1 - 1);
            buffer.resize(size_t(v1 - v0));
            const openedSet::place p = set.locate(t);
            recordReader(set, p.file).read(p.local, itemStart + v0, buffer.size(), buffer.data());
            // Moving the start back by elemFirst lets row[e] take the mesh's element number. For
            // elements 100 to 150 and 2 layers, the second timestep's first value lands at 1 * 2 *
            // 50 - 100 + 100 = 100.
            T* row = out + int64_t(t - s.from) * nLayersOut * nElems - s.elemFirst;
            for (int64_t l = 0; l < nLayersOut; ++l, row += nElems) {
                const int32_t layer = s.first + int32_t(l);
                for (int32_t e = r.e0; e < r.e1; ++e) {
                    // A 2-D item ignores the layer, so its value is repeated in the row of each
                    // selected layer.
                    const float v = is2D ? buffer[size_t(e - r.e0)]
                                         : layerValue(buffer.data() + (m.firstCell[size_t(e)] - v0),
                                                      m.bottomLayer[size_t(e)], m.elemCellCount(size_t(e)), layer);
                    row[e] = stored<T>(v, markerAsNan);
                }
            }
        }
    });
}

template <class T>
int32_t readLayerBlock(const nxResultFile& f, int32_t item, const layerSelection& s, int32_t flags, int threads, T* out,
                       std::string_view exportName) {
    if ((flags & ~NX_READ_MISSING_AS_NAN) != 0)
        throw KestException(std::string(exportName) + ": unknown flags " + std::to_string(flags) + ".",
                            errorKind::outOfRange);
    const int32_t length = checkedItemReadLength(f, item);
    const nxMesh3D& m3 = f.mesh3D();
    if (m3.layerType != 0)
        throw KestException("nxResultFile::readLayerBlock unsupported layerType.", errorKind::unsupportedFormat);
    if (length != m3.mesh.nElems && length != m3.nCells)
        throw KestException("nxResultFile::readLayerBlock item " + num2str(item) + " has " + num2str(length) +
                                " values per timestep, neither one per element (" + num2str(m3.mesh.nElems) +
                                ") nor one per cell (" + num2str(m3.nCells) + ").",
                            errorKind::unsupportedFormat);
    requireSelection(f, s, exportName);
    // The cast comes first so that the whole product is formed in 64 bits.
    const int64_t count = int64_t(s.to - s.from) * (s.end - s.first) * (s.elemEnd - s.elemFirst);
    if (count > 0) required(out, exportName, "the output array");
    const auto set = f.readingSet();
    // An empty range has no last timestep, so it must leave before to - 1 is located.
    if (s.to == s.from) return 0;
    set->locate(s.to - 1);  // a range beyond the set fails before anything is filled
    if (count > 0) gatherLayers(f, *set, item, s, (flags & NX_READ_MISSING_AS_NAN) != 0, threads, out);
    // The result counts timesteps, not values, and stays the same when the layer or element range
    // is empty.
    return s.to - s.from;
}

// The template bodies are in this source file, so an output type needs its own instantiation here
// before other sources can link to it.
template void gatherLayers<double>(const nxResultFile&, const openedSet&, int32_t, const layerSelection&, bool, int,
                                   double*);
template void gatherLayers<float>(const nxResultFile&, const openedSet&, int32_t, const layerSelection&, bool, int,
                                  float*);
template int32_t readLayerBlock<double>(const nxResultFile&, int32_t, const layerSelection&, int32_t, int, double*,
                                        std::string_view);
template int32_t readLayerBlock<float>(const nxResultFile&, int32_t, const layerSelection&, int32_t, int, float*,
                                       std::string_view);

}  // namespace nexolt
