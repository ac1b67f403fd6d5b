#pragma once
// The vertical mesh along the last section cut: x is the distance along the
// section, y the height of the layer interfaces, one quadrilateral per layer
// cell the section passes through.
#include <cstdint>

#include "mesh/mesh3d.h"
#include "spatial/section.h"

namespace nexolt {

// Builds the section mesh of `count` pieces (elements, end distances) of the
// layered mesh `src`. Pieces outside the mesh (element -1) are columns
// without layers: they add only the top node to their lines and no cells.
nxMesh buildSectionMesh(const nxMesh3D& src, const int32_t* elems, const double* dists, int32_t count);

// Copies the first `count` pieces of `cut`, a handle's last cut, to the host's
// arrays. Rejects a count below 1, a count above the stored pieces and a
// handle without a cut, in messages that start with `exportName`.
void copySectionPieces(const sectionCut& cut, int32_t count, int32_t* elemsOut, double* distsOut,
                       const char* exportName);

// The work of ise2VMesh on the layered mesh of the new handle: copies the
// pieces as copySectionPieces does, makes the section mesh `target`'s
// horizontal mesh and builds one layer of thickness 1 over bathymetry 1.
void sectionToLayeredMesh(const nxMesh3D& src, const sectionCut& cut, int32_t count, int32_t* elemsOut,
                          double* distsOut, nxMesh3D& target);

}  // namespace nexolt
