#pragma once
// Reads of one record of an item, and the checks every read shares.
//
// Every read of src/result has one shape: a free function taking the file,
// what to read, the host's output array and the name of the export it serves.
// It checks its arguments and refuses a missing output array (when it has
// values to give) with the export's name, before it reads anything; then it
// fills the array with the stored float32 values widened to doubles
// (widen.h), and returns the number of values it gave. Messages about the
// file and its contents keep the read's own name (nxResultFile::<read>);
// those about the host's arrays, flags and ranges carry the export's.
// accumulateRecord (aggregate_reads.h) alone takes no export name: each of
// its arrays may be null.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nexolt {

class nxResultFile;

// The format check of readItemData, then the item number against the item
// table; returns the item's number of values per timestep.
int32_t checkedItemReadLength(const nxResultFile& f, int32_t item);

// The item number against the item table, for the read named `read`.
void requireItem(const nxResultFile& f, int32_t item, std::string_view read);

// The element number against the mesh, for the read named `read`.
void requireElement(const nxResultFile& f, int32_t element, std::string_view read);

// The record of `item` at `timestep` (checkedItemReadLength values).
size_t readItemData(const nxResultFile& f, int32_t item, int32_t timestep, double* out, std::string_view exportName);

// One value per listed element of a 2-D item, or its column (bottom cell
// first) of a 3-D one; negative element numbers are skipped.
size_t readItemDataElems(const nxResultFile& f, int32_t item, int32_t timestep, const int32_t* elements, int32_t n,
                         double* out, std::string_view exportName);

// Where the record of `item` at `timestep` lies: file `file` of the set (0 the
// base file, k its continuation k), `count` float32 values from byte `offset`
// on, as readItemData reads them.
struct recordPlace {
    size_t file = 0;
    int64_t offset = 0;
    int32_t count = 0;
};
recordPlace itemDataPlace(const nxResultFile& f, int32_t item, int32_t timestep);

}  // namespace nexolt
