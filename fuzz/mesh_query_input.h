#pragma once
// The input layout of the mesh-and-query harness, read front to back so that
// the seed generator can write meshes in it. Every read past the end gives 0.
//
//   flags (1: lon/lat, 2: node codes, 4: Voronoi points), step index, offset index,
//   nNodes % 41, x y per node, [code per node],
//   nElems % 31, per element: shape (corners 3 + shape % 4; 250+k: k corners),
//     then per corner a node byte (below 252: node byte % nNodes; else an int32),
//   [Voronoi x y per element],
//   nLayers % 6, dz value index per layer, per element a value index and a factor,
//   top depth index, start time (int32), timestep index,
//   nItems % 4, per item (length byte % 202) - 1, names (length byte % 41, then the text),
//   nPoints % 9, x y per point, nLine % 6, x y per vertex, (requested byte % 5) - 1.
//
// A coordinate byte below 240 is offset + step * (b % 16), below 248 it adds
// half a step, else eight raw bytes of a double follow.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

namespace nexolt::fuzz {

inline constexpr double coordinateSteps[] = {1, 0.25, 1000, 1e-9, 3.7};
inline constexpr double coordinateOffsets[] = {0, -8, 500000, 6e6, 1e15};
inline constexpr double smallValues[] = {1, 2, 0.5, 0, -1, 10, 1e-7, 1e30};

class byteCursor {
public:
    byteCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    int32_t i32() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= uint32_t(u8()) << (8 * k);
        return int32_t(v);
    }
    double f64() {
        uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits |= uint64_t(u8()) << (8 * k);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    template <class T, size_t N>
    T pick(const T (&table)[N]) {
        return table[u8() % N];
    }
    std::string text(size_t most) {
        const size_t n = u8() % (most + 1);
        std::string s;
        for (size_t k = 0; k < n && pos_ < size_; ++k) s.push_back(char(u8()));
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

struct coordinateSource {
    double step = 1, offset = 0;
    double next(byteCursor& c) const {
        const uint8_t b = c.u8();
        if (b < 240) return offset + step * double(b % 16);
        if (b < 248) return offset + step * (double(b % 16) + 0.5);
        return c.f64();
    }
};

}  // namespace nexolt::fuzz
