#pragma once
// Connectivity of the horizontal mesh: faces with their codes, numbering and
// orientation, the per-side lists of every element, the open boundaries and
// the star of faces around every node. The numbering is visible to the host
// and to the layered mesh, so every order and tie-break here is deliberate.
#include "mesh/mesh.h"

namespace nexolt {

// Discovers the faces (each shared side once) and numbers them inner, open by
// code (each boundary along its chain), closed; fills the per-side lists,
// face2elem, orientation and the rewritten node codes. Throws KestException
// when a boundary face gets a code outside 0..99.
void buildFaces(nxMesh& m);

// Open-boundary lists and the ghost-element numbers of open-boundary faces.
void buildBoundaries(nxMesh& m);

// Faces, neighbour nodes and elements around every node, counter-clockwise,
// and the node areas, of a built mesh.
nodeStarTable makeNodeStars(const nxMesh& m);

// The element across every side and the side's sign, of a built mesh.
elemNeighbourTable makeElemNeighbours(const nxMesh& m);

}  // namespace nexolt
