#pragma once
// Reads of EMB files along time, across layers and down a column, in the
// shape of item_reads.h. Layer numbers are 0 (bottom) to nLayers - 1
// (surface); NX_SURFACE_LAYER or above asks for each column's topmost value
// that is not the missing marker, NX_BOTTOM_LAYER (readLayer) for its bottom.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nexolt {

class nxResultFile;

// The value of one cell (or element, of a 2-D item) at timesteps [from, to);
// a negative `to` means the end of the set.
size_t readTimeSeries(const nxResultFile& f, int32_t item, int32_t element, int32_t layer, int32_t from, int32_t to,
                      double* out, std::string_view exportName);

// The column of one element (bottom cell first) at timesteps [from, to),
// timestep after timestep; a negative `to` means the end of the set.
size_t readTimeSeriesProfile(const nxResultFile& f, int32_t item, int32_t element, int32_t from, int32_t to,
                             double* out, std::string_view exportName);

// One value per element at one layer; the missing marker where the element's
// bottom lies above the layer. A 2-D item gives its values whatever the layer.
// A record of a million cells or more is read on up to `threads` threads.
size_t readLayer(const nxResultFile& f, int32_t item, int32_t timestep, int32_t layer, double* out,
                 std::string_view exportName, int threads = 1);

// One value per layer of the mesh, 0 below the element's bottom.
size_t readProfile(const nxResultFile& f, int32_t item, int32_t timestep, int32_t element, double* out,
                   std::string_view exportName);

}  // namespace nexolt
