#pragma once
// The plain scans the indexed queries must agree with: every element in order
// for containment, every centre for nearness. Kept for cross-checks and
// benchmarks; the exports never use them.
#include <cstdint>

#include "mesh/mesh.h"

namespace nexolt {

int32_t elemAtPointScan(const nxMesh& m, double x, double y);
int32_t nearestElemScan(const nxMesh& m, double x, double y);

}  // namespace nexolt
