#pragma once
// The quicksort with a companion array shared by the mesh build and the
// section cut. Its treatment of equal keys (they do get swapped) decides
// orders the host can see, so callers rely on this exact algorithm rather
// than on std::sort.
#include <cstdint>
#include <vector>

namespace nexolt {

// Sorts keys[lo..hi] ascending (Hoare partition, middle pivot) and applies
// every swap to companion[lo..hi] as well.
void sortWithCompanion(int32_t* keys, int32_t* companion, int32_t lo, int32_t hi);
void sortWithCompanion(double* keys, int32_t* companion, int32_t lo, int32_t hi);

// The permutation p with keys[p[0]] <= keys[p[1]] <= ...; sorts `keys` (the
// caller's copy) in place on the way.
std::vector<int32_t> sortedOrder(std::vector<int32_t>& keys);

}  // namespace nexolt
