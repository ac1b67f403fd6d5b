#include "support/utm.h"

#include <cmath>
#include <cstdlib>

namespace nexolt {

namespace {

constexpr double degToRad = 0.01745329;
constexpr double semiMajor = 6378137.0;
constexpr double eccSquared = 0.00669438;
constexpr double eccPrimeSquared = 0.006739496752268451;
constexpr double k0 = 0.9996;
constexpr double falseEasting = 500000.0;
constexpr double falseNorthingSouth = 10000000.0;
constexpr double arc0 = 0.9983242984503243;
constexpr double arc2 = 0.002514607064228144;
constexpr double arc4 = 2.639046602129982e-6;
constexpr double arc6 = 3.418046101696858e-9;
constexpr double series5 = 0.39089081163157013;  // 58 e'^2
constexpr double series6 = 2.2240339282485886;   // 330 e'^2

// Easting and northing without any false northing.
void project(double longitude, double latitude, int32_t zone, double& easting, double& northing) {
    double t = longitude + 180.0;
    t = t - std::trunc(t / 360.0) * 360.0 - 180.0;
    const int64_t absZone = zone < 0 ? -static_cast<int64_t>(zone) : zone;
    const int64_t centralMeridian = absZone * 6 - 183;
    // A zone beside 180 degrees reaches across it: measure the offset from the
    // central meridian the short way round. Offsets already in range are left
    // untouched, so points away from the seam project exactly as before.
    const double offset = t - static_cast<double>(centralMeridian);
    if (offset < -180.0 || offset >= 180.0) t -= 360.0 * std::floor((offset + 180.0) / 360.0);
    const double lon0 = static_cast<double>(centralMeridian) * degToRad;
    const double phi = latitude * degToRad;
    const double lambda = t * degToRad;

    const double sinPhi = std::sin(phi), cosPhi = std::cos(phi), tanPhi = std::tan(phi);
    const double n = semiMajor / std::sqrt(1.0 - eccSquared * sinPhi * sinPhi);
    const double tt = tanPhi * tanPhi;
    const double c = eccPrimeSquared * cosPhi * cosPhi;
    const double a = (lambda - lon0) * cosPhi;
    const double m =
        semiMajor * (arc0 * phi - arc2 * std::sin(2.0 * phi) + arc4 * std::sin(4.0 * phi) - arc6 * std::sin(6.0 * phi));
    const double a2 = a * a, a3 = a2 * a, a4 = a3 * a, a5 = a4 * a, a6 = a5 * a;

    easting = k0 * n * (a + (1.0 - tt + c) * a3 / 6.0 + (5.0 - 18.0 * tt + tt * tt + 72.0 * c - series5) * a5 / 120.0) +
              falseEasting;
    northing = k0 * (m + n * tanPhi *
                             (a2 / 2.0 + (5.0 - tt + 9.0 * c + 4.0 * c * c) * a4 / 24.0 +
                              (61.0 - 58.0 * tt + tt * tt + 600.0 * c - series6) * a6 / 720.0));
}

}  // namespace

int32_t lon2utmZone(double longitude, double latitude) {
    const double c = std::floor((longitude + 180.0) / 6.0);
    if (!(std::fabs(c) < 1.0e9)) return 0;
    // Wrap into 0..59 also for longitudes below -180, which then get the zone
    // that contains them.
    int64_t band = static_cast<int64_t>(c) % 60;
    if (band < 0) band += 60;
    const int32_t zone = static_cast<int32_t>(band) + 1;
    return latitude > 0 ? zone : -zone;
}

double unwrapLongitude(double longitude, double reference) {
    const double d = longitude - reference;
    if (d >= -180.0 && d <= 180.0) return longitude;
    if (!std::isfinite(d)) return longitude;
    return longitude - 360.0 * std::floor((d + 180.0) / 360.0);
}

double longitudeFrom(double longitude, double lo) {
    if (longitude >= lo && longitude < lo + 360.0) return longitude;
    if (!std::isfinite(longitude - lo)) return longitude;
    return longitude - 360.0 * std::floor((longitude - lo) / 360.0);
}

int32_t meshUtmZone(const double* longitude, const double* latitude, int32_t n) {
    if (n <= 0) return lon2utmZone(0.0, 0.0);
    // Longitudes as one continuous run around the first node's, each brought
    // into [-180, 180) first, so both conventions (-180..180 and 0..360) sum
    // the very same values.
    const auto normal = [](double lon) { return lon == 180.0 ? -180.0 : unwrapLongitude(lon, 0.0); };
    const double reference = normal(longitude[0]);
    double sumX = 0, sumY = 0;
    for (int32_t i = 0; i < n; ++i) {
        sumX += unwrapLongitude(normal(longitude[i]), reference);
        sumY += latitude[i];
    }
    return lon2utmZone(sumX / n, sumY / n);
}

void lonLat2utm(double longitude, double latitude, int32_t zone, double& easting, double& northing) {
    project(longitude, latitude, zone, easting, northing);
    if (latitude < 0) northing += falseNorthingSouth;
}

void lonLat2utmInZone(double longitude, double latitude, int32_t zone, double& easting, double& northing) {
    project(longitude, latitude, zone, easting, northing);
    if (zone < 0) northing += falseNorthingSouth;
}

}  // namespace nexolt
