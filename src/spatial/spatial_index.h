#pragma once
// The bucket grids behind the point and section queries, built once per mesh
// on first use (once, whichever thread asks first, on up to `threads`
// threads) and kept in the mesh's caches (meshCaches::index) (the mesh never changes once built).
// Each part is built on its own, so a point query never pays for the faces.
#include <memory>

#include "mesh/mesh.h"
#include "spatial/box_grid.h"

namespace nexolt {

struct spatialIndex {
    lazyValue<boxGrid> elems;  // element corner boxes
    lazyValue<boxGrid> faces;  // face boxes
};

// Element k's box holds every point the polygon test can claim for it: the
// crossing abscissa of the test can leave the edge's range by a few units in
// the last place, so the boxes are widened by far more than that.
const boxGrid& elementGrid(const nxMesh& m, int threads = 1);

// Face f's box, widened a little: every point of the face lies within it, so
// the cells along a segment hold every face the segment touches.
const boxGrid& faceGrid(const nxMesh& m, int threads = 1);

}  // namespace nexolt
