#pragma once
// Every closed loop of boundary faces of the mesh: the outer boundary of each
// part and every island. Rings are simple (each node once), so a node where
// the boundary meets itself splits it into separate rings, as a polygon union
// of the elements does: two parts touching at a corner give two exterior
// rings, an island touching the outer boundary one exterior and one interior
// ring.
#include <cstdint>
#include <memory>
#include <vector>

#include "mesh/mesh.h"

namespace nexolt {

struct boundaryRing {
    // Each node once, starting at the ring's northernmost node (the lowest
    // number among equals); the ring closes from the last node back to the
    // first. Walked with the mesh on the left: exterior rings run
    // counter-clockwise, interior rings (islands) clockwise.
    std::vector<int32_t> nodes;
    bool exterior = true;
    double area = 0;  // enclosed area in input coordinates, positive
};

struct boundaryRingSet {
    // Exterior rings first, then interior rings, each kind by decreasing area.
    std::vector<boundaryRing> rings;
};

// The rings of a built mesh (none for a mesh without elements). Throws
// damagedFile when the boundary faces do not close into rings, handleMisuse
// for a mesh that was never built.
boundaryRingSet findBoundaryRings(const nxMesh& m);

// The rings, found on first use and kept in the mesh's caches (meshCaches::boundaryRings);
// nothing is kept when they cannot be found.
const boundaryRingSet& meshBoundaryRings(const nxMesh& m);

}  // namespace nexolt
