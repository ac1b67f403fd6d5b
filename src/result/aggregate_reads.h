#pragma once
// Aggregates of one record read in a single pass: over the water column of each
// element, and running statistics of each value over records.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nexolt {

class nxResultFile;
struct nxMesh3D;

// Thickness-weighted mean over the wet cells of each element's column: cells
// holding neither the missing marker nor NaN, weighted by the cell heights of
// the layered mesh. A non-empty `eta` (one water level per element) grows the
// highest wet cell's height by its element's level, not below zero; a level
// that is the marker or NaN counts as zero. The marker where no cell is wet.
void depthAverage(const nxMesh3D& m, std::span<const float> cells, std::span<const float> eta, double* out);

// depthAverage of 3-D item `item` at `timestep`, with 2-D item `etaItem` as the
// water level (none when negative), in the shape of item_reads.h: nElems
// values into `out`. A record of a million cells or more is shared among up
// to `threads` threads.
size_t readDepthAverage(const nxResultFile& f, int32_t item, int32_t timestep, int32_t etaItem, int threads,
                        double* out, std::string_view exportName);

// Running statistics of each value of an item; a null array is not kept, so
// this read refuses none.
struct runningStats {
    const double* shift = nullptr;  // sums are taken of v - shift (none when null)
    double* sum = nullptr;
    double* sumSq = nullptr;
    double* min = nullptr;  // NaN: no value yet
    double* max = nullptr;
    int32_t* count = nullptr;  // wet values added
};

// Adds the wet values (neither the missing marker nor NaN) of record `timestep`
// of item `item` to `s`; returns the item's number of values per timestep. A
// record of a million values or more is shared among up to `threads` threads.
int32_t accumulateRecord(const nxResultFile& f, int32_t item, int32_t timestep, const runningStats& s, int threads);

}  // namespace nexolt
