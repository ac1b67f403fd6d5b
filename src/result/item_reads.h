#pragma once
// Checks shared by the item reads and their exports.
#include <cstdint>

namespace nexolt {

class nxResultFile;

// The format check of readItemData, then the item number against the item
// table; returns the item's number of values per timestep.
int32_t checkedItemReadLength(const nxResultFile& f, int32_t item);

// readItemData widened straight into the host's doubles (length from
// checkedItemReadLength).
void readItemDataWidened(const nxResultFile& f, int32_t item, int32_t timestep, double* out);

// The item number against the item table, for the read named `caller`.
void requireItem(const nxResultFile& f, int32_t item, const char* caller);

// The element number against the mesh, for the read named `caller`.
void requireElement(const nxResultFile& f, int32_t element, const char* caller);

}  // namespace nexolt
