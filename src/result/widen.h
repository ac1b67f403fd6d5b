#pragma once
// Exact widening of stored float32 values into doubles: every read widens
// through these, so a stored value reaches the host as the same number.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "result/result_file.h"

namespace nexolt {

inline double widen(float v) { return static_cast<double>(v); }

inline void widenFloats(const float* src, size_t n, double* dst) {
    for (size_t i = 0; i < n; ++i) dst[i] = widen(src[i]);
}

// As widenFloats, with the float32 value `marker` (the missing marker) given as NaN.
inline void widenFloatsMarkerAsNan(const float* src, size_t n, float marker, double* dst) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t i = 0; i < n; ++i) dst[i] = src[i] == marker ? nan : widen(src[i]);
}

// The stored values as the reads give them: with markerAsNan, the file's
// missing marker as NaN.
inline void widenValues(const float* src, size_t n, double* dst, bool markerAsNan) {
    if (markerAsNan)
        widenFloatsMarkerAsNan(src, n, missingValue, dst);
    else
        widenFloats(src, n, dst);
}

// The stored values kept as float32 (the file's own type): with markerAsNan,
// the file's missing marker as NaN.
inline void widenValues(const float* src, size_t n, float* dst, bool markerAsNan) {
    if (!markerAsNan) {
        if (dst != src) std::memcpy(dst, src, n * sizeof(float));
        return;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 0; i < n; ++i) dst[i] = src[i] == missingValue ? nan : src[i];
}

// byte length / 4 float32 values (rounded down) of little-endian bytes into doubles.
inline std::vector<double> widenFloatBytes(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size() / 4;
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        float v;
        std::memcpy(&v, bytes.data() + 4 * i, 4);
        out[i] = widen(v);
    }
    return out;
}

inline std::vector<int32_t> copyInt32Bytes(std::span<const uint8_t> bytes) {
    std::vector<int32_t> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

}  // namespace nexolt
