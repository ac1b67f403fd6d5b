#pragma once
// The turn rules at boundary nodes, shared by the circumference walk and the
// boundary rings. Decisions that can tie (a node on a face's line, two faces at
// the same angle) are taken from exact signs (orient2d), so they hold at any
// coordinate size, UTM metres and float32-rounded nodes included.
#include <cstdint>
#include <span>

#include "mesh/mesh.h"

namespace nexolt {

// Node `node`'s x; on a lon/lat mesh its longitude unwrapped to within 180
// degrees of `reference`, so geometry across 180 degrees is taken as one run.
double nodeXNear(const nxMesh& m, int32_t node, double reference);

// The end of face f that is not `node`.
int32_t otherEnd(const nxMesh& m, int32_t f, int32_t node);

// Whether the element of boundary face f lies on the left when the face is
// walked from its end `from` to its other end. Read from the element's node
// order and orientation, so reflex corners and clockwise elements do not
// matter.
bool elementOnLeft(const nxMesh& m, int32_t f, int32_t from);

// Of the faces `candidates` at node c (each with c as one end), the first one
// met when the ray from c towards node p turns counter-clockwise (or clockwise
// when `counterClockwise` is false); a face along the ray itself comes last.
// -1 when there are no candidates.
int32_t firstFaceTurning(const nxMesh& m, int32_t c, int32_t p, std::span<const int32_t> candidates,
                         bool counterClockwise);

}  // namespace nexolt
