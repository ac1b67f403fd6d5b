#pragma once
// Longitude/latitude (degrees, WGS84) to UTM (metres): the forward series
// with the library's own truncated constants, so results match the files
// written by the model exactly.
#include <cstdint>

namespace nexolt {

// Zone 1..60 of the longitude, negative when the latitude is not above 0.
// Returns 0 for a non-finite or absurdly large longitude (no zone).
int32_t lon2utmZone(double longitude, double latitude);

// Projects into zone |zone|; the false northing is added when the point's
// own latitude is below 0.
void lonLat2utm(double longitude, double latitude, int32_t zone, double& easting, double& northing);

// The copy of `longitude` (shifted by a multiple of 360) within 180 degrees
// of `reference`; the value itself when it already is, so geometry away from
// the seam is unchanged to the bit.
double unwrapLongitude(double longitude, double reference);

// The copy of `longitude` in [lo, lo + 360): brings a point computed from
// corners unwrapped across 180 degrees back into the mesh's own convention
// (lo its smallest longitude).
double longitudeFrom(double longitude, double lo);

// The zone of a lon/lat mesh: that of its mean position, the longitudes taken
// as one continuous run around the first node's, so a mesh across 180 degrees
// gets the zone it lies in, the same in either longitude convention.
int32_t meshUtmZone(const double* longitude, const double* latitude, int32_t n);

// As lonLat2utm, but the false northing follows the zone's sign (south when
// negative), so every point projected into one zone shares one hemisphere and
// a mesh or face straddling the equator gets no jump of 10 000 000 m.
void lonLat2utmInZone(double longitude, double latitude, int32_t zone, double& easting, double& northing);

}  // namespace nexolt
