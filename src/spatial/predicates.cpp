#include "spatial/predicates.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace nexolt {

namespace {

// A finite double as sign * mantissa * 2^exponent, mantissa below 2^53 and
// exponent from -1074 (subnormals) to 971.
struct splitDouble {
    uint64_t mantissa;
    int exponent;
    bool negative;
};

splitDouble split(double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
    if (biased == 0) return {fraction, -1074, (bits >> 63) != 0};
    return {fraction | (uint64_t(1) << 52), biased - 1075, (bits >> 63) != 0};
}

// 64 x 64 -> 128 bits through 32-bit halves (portable, no compiler extension).
void multiply(uint64_t a, uint64_t b, uint64_t& hi, uint64_t& lo) {
    const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    lo = (middle << 32) | (p00 & 0xFFFFFFFFu);
    hi = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

// A two's-complement fixed-point number wide enough for the exact sum of six
// products of doubles: bit 0 weighs 2^-2148 (the smallest product), a product
// reaches bit 4196, and the limbs above leave room for the sum and its sign.
class wideSum {
public:
    void add(uint64_t hi, uint64_t lo, int shift, bool subtract) {
        const int q = shift / 64, r = shift % 64;
        const uint64_t parts[3] = {lo << r, r ? (lo >> (64 - r)) | (hi << r) : hi, r ? hi >> (64 - r) : 0};
        uint64_t carry = 0;
        for (int k = q; k < limbCount; ++k) {
            const uint64_t part = k - q < 3 ? parts[k - q] : 0;
            if (k - q >= 3 && carry == 0) break;
            if (!subtract) {
                const uint64_t s = limbs_[k] + part;
                const uint64_t c1 = s < part;
                limbs_[k] = s + carry;
                carry = c1 | (limbs_[k] < s);
            } else {
                const uint64_t d = limbs_[k] - part;
                const uint64_t b1 = limbs_[k] < part;
                const uint64_t d2 = d - carry;
                carry = b1 | (d < carry);
                limbs_[k] = d2;
            }
        }
    }
    int sign() const {
        if (limbs_[limbCount - 1] >> 63) return -1;
        for (uint64_t limb : limbs_)
            if (limb) return 1;
        return 0;
    }

private:
    static constexpr int limbCount = 67;
    std::array<uint64_t, limbCount> limbs_{};
};

// Adds (or subtracts) the exact product u * v.
void addProduct(wideSum& sum, double u, double v, bool subtract) {
    if (u == 0 || v == 0) return;
    const splitDouble a = split(u), b = split(v);
    uint64_t hi = 0, lo = 0;
    multiply(a.mantissa, b.mantissa, hi, lo);
    sum.add(hi, lo, a.exponent + b.exponent + 2148, subtract != (a.negative != b.negative));
}

bool finite(double ax, double ay, double bx, double by, double cx, double cy) {
    return std::isfinite(ax) && std::isfinite(ay) && std::isfinite(bx) && std::isfinite(by) && std::isfinite(cx) &&
           std::isfinite(cy);
}

}  // namespace

int orient2dExact(double ax, double ay, double bx, double by, double cx, double cy) {
    if (!finite(ax, ay, bx, by, cx, cy)) return 0;
    // (bx - ax)(cy - ay) - (by - ay)(cx - ax), multiplied out: no difference is
    // ever rounded, and each product is exact in the wide sum.
    wideSum sum;
    addProduct(sum, bx, cy, false);
    addProduct(sum, bx, ay, true);
    addProduct(sum, ax, cy, true);
    addProduct(sum, by, cx, true);
    addProduct(sum, by, ax, false);
    addProduct(sum, ay, cx, false);
    return sum.sign();
}

}  // namespace nexolt
