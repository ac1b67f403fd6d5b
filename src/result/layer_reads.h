#pragma once
// Layers of many elements over a range of timesteps in one pass over each
// record, in the shape of item_reads.h: the host's maps and (time, layer,
// element) blocks without a copy of the record.
#include <cstdint>
#include <memory>
#include <string_view>

namespace nexolt {

class nxResultFile;
class openedSet;

// What a layer gather takes: the layers [first, end) (0 at the bottom), or one
// of the codes NX_BOTTOM_LAYER and NX_SURFACE_LAYER (end = first + 1), of the
// elements [elemFirst, elemEnd) at the timesteps [from, to).
struct layerSelection {
    int32_t from = 0, to = 0;
    int32_t first = 0, end = 0;
    int32_t elemFirst = 0, elemEnd = 0;
};

// The gather itself, arguments checked: out holds (to - from) x (end - first) x
// (elemEnd - elemFirst) values, timestep, then layer, then element; the marker
// where an element does not reach the layer (NaN with markerAsNan, as for the
// stored marker). Records of a million cells or more are shared among up to
// `threads` threads, each taking runs of whole columns.
template <class T>
void gatherLayers(const nxResultFile& f, const openedSet& set, int32_t item, const layerSelection& s, bool markerAsNan,
                  int threads, T* out);

// The export's read: checks the item (2-D or 3-D), the layers, elements,
// timesteps and flags (0 or NX_READ_MISSING_AS_NAN), then gathers. Returns
// to - from. Reads .emb, .restart and .decoupled files.
template <class T>
int32_t readLayerBlock(const nxResultFile& f, int32_t item, const layerSelection& s, int32_t flags, int threads, T* out,
                       std::string_view exportName);

}  // namespace nexolt
