#pragma once
// Loops of the mesh builds that fill disjoint entries (one element, face or
// node each) run over the cores available. Every entry is computed as in one
// loop, so the tables do not depend on the number of threads; a part that
// throws is reported before later parts, so the first failing entry wins.
#include <cstdint>

#include "support/parallel.h"

namespace nexolt {

// Below this many entries per part a thread costs more than it saves.
constexpr int64_t minBuildPart = 1 << 15;

template <class Body>
void forEachRange(int64_t n, const Body& body) {
    parallelFor(n, availableCores(), minBuildPart, body);
}

}  // namespace nexolt
