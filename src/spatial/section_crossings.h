#pragma once
// Where a straight segment meets the faces of the mesh. Whether a face and
// the segment meet, and how (through the face's interior, through one of its
// nodes, along it), is decided from exact orientation signs alone; only then
// is the position along the segment computed.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"

namespace nexolt {

struct sectionSegmentLine {
    double x0, y0, x1, y1;  // from (x0, y0) to (x1, y1), not of zero length
};

enum class contactKind : uint8_t {
    end,        // a marker: the segment's start (face -1) or end (face -2)
    interior,   // through the face's interior, away from its nodes
    node,       // through one of the face's nodes (`node`)
    alongFace,  // a segment end inside a face that lies on the segment's line
};

struct contact {
    double t;      // position along the segment, 0 at its start, 1 at its end
    int32_t face;  // -1, -2 for the markers
    int32_t node;  // the node passed through (kind node), else -1
    int8_t side;   // interior: 1 when the segment's end lies left of the face's
                   // direction (face2node order), -1 right, 0 on it
    contactKind kind;
};

// Appends the contacts of face f with the segment. A point shared by several
// faces gives one contact per face, all with the same t: a node's t is
// computed from the node alone, the ends are exactly 0 and 1.
void faceContacts(const nxMesh& m, const sectionSegmentLine& s, int32_t f, std::vector<contact>& out);

}  // namespace nexolt
