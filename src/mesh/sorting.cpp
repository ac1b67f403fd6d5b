#include "mesh/sorting.h"

#include <numeric>
#include <utility>

namespace nexolt {

namespace {

template <typename Key>
void quicksort(Key* keys, int32_t* companion, int32_t lo, int32_t hi) {
    // After a partition the two ranges lo..j and i..hi are disjoint, so the
    // order in which they are sorted does not change the result. Recursing
    // into the smaller one and looping on the larger keeps the stack depth
    // logarithmic even for adversarial key orders.
    while (lo < hi) {
        const Key pivot = keys[lo + (hi - lo) / 2];
        int32_t i = lo, j = hi;
        while (i <= j) {
            while (keys[i] < pivot) ++i;
            while (keys[j] > pivot) --j;
            if (i <= j) {
                std::swap(keys[i], keys[j]);
                std::swap(companion[i], companion[j]);
                ++i;
                --j;
            }
        }
        if (j - lo < hi - i) {
            if (lo < j) quicksort(keys, companion, lo, j);
            lo = i;
        } else {
            if (i < hi) quicksort(keys, companion, i, hi);
            hi = j;
        }
    }
}

}  // namespace

void sortWithCompanion(int32_t* keys, int32_t* companion, int32_t lo, int32_t hi) {
    quicksort(keys, companion, lo, hi);
}

void sortWithCompanion(double* keys, int32_t* companion, int32_t lo, int32_t hi) { quicksort(keys, companion, lo, hi); }

std::vector<int32_t> sortedOrder(std::vector<int32_t>& keys) {
    std::vector<int32_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    if (!keys.empty()) sortWithCompanion(keys.data(), order.data(), 0, static_cast<int32_t>(keys.size()) - 1);
    return order;
}

}  // namespace nexolt
