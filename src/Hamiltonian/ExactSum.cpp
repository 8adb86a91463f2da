#include "Hamiltonian/ExactSum.h"

#include <cmath>

namespace Tavro3 {

namespace {

constexpr int kUnitExponent = -1074;  // the accumulator counts units of 2^-1074
constexpr int kMantissaBits = 53;

// Bits [first, first + count) of a little-endian word array (count <= 64,
// first >= 0), those past its end read as zero.
template <std::size_t N>
std::uint64_t bits_at(const std::array<std::uint64_t, N>& w, int first, int count) {
    const std::size_t word = std::size_t(first / 64);
    const int bit = first % 64;
    std::uint64_t out = word < N ? w[word] >> bit : 0;
    if (bit != 0 && word + 1 < N) out |= w[word + 1] << (64 - bit);
    return count == 64 ? out : out & ((std::uint64_t{1} << count) - 1);
}

}  // namespace

void ExactSum::add(double x) {
    if (x == 0.0 || !std::isfinite(x)) return;
    // |x| = m 2^e with m an integer below 2^53 and e >= -1074 (a subnormal's
    // low bits are zero, so shifting them out is exact).
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(x), &exponent);
    auto m = static_cast<std::uint64_t>(std::ldexp(fraction, kMantissaBits));
    int e = exponent - kMantissaBits;
    if (e < kUnitExponent) {
        m >>= kUnitExponent - e;
        e = kUnitExponent;
    }
    const int offset = e - kUnitExponent;
    std::size_t word = std::size_t(offset / 64);
    const int bit = offset % 64;
    std::uint64_t low = m << bit;
    std::uint64_t high = bit == 0 ? 0 : m >> (64 - bit);
    if (x > 0) {
        // Add low and high at `word`, then the carry upwards.
        std::uint64_t carry = 0;
        for (const std::uint64_t part : {low, high}) {
            const std::uint64_t before = words_[word];
            words_[word] = before + part + carry;
            carry = words_[word] < before || (carry != 0 && words_[word] == before) ? 1 : 0;
            ++word;
        }
        for (; carry != 0 && word < std::size_t(kWords); ++word) carry = ++words_[word] == 0;
    } else {
        std::uint64_t borrow = 0;
        for (const std::uint64_t part : {low, high}) {
            const std::uint64_t before = words_[word];
            words_[word] = before - part - borrow;
            borrow = words_[word] > before || (borrow != 0 && words_[word] == before) ? 1 : 0;
            ++word;
        }
        for (; borrow != 0 && word < std::size_t(kWords); ++word) borrow = words_[word]-- == 0;
    }
}

double ExactSum::value() const {
    std::array<std::uint64_t, kWords> magnitude = words_;
    const bool negative = (magnitude[kWords - 1] >> 63) != 0;
    if (negative) {
        // Two's complement negation: invert, add one.
        std::uint64_t carry = 1;
        for (std::uint64_t& w : magnitude) {
            w = ~w + carry;
            carry = carry != 0 && w == 0;
        }
    }
    int top = -1;  // the highest set bit
    for (int k = kWords - 1; k >= 0 && top < 0; --k)
        if (magnitude[std::size_t(k)] != 0)
            top = k * 64 + 63 - __builtin_clzll(magnitude[std::size_t(k)]);
    if (top < 0) return 0.0;
    double out = 0.0;
    if (top < kMantissaBits) {
        // At most 53 bits in units of 2^-1074: a double as it is.
        out = std::ldexp(double(magnitude[0]), kUnitExponent);
    } else {
        // The 53 bits from the top, rounded to nearest on the bits below
        // (ties to even); a carry out of them moves the top up one bit.
        const int first = top - (kMantissaBits - 1);
        std::uint64_t mantissa = bits_at(magnitude, first, kMantissaBits);
        const bool half = bits_at(magnitude, first - 1, 1) != 0;
        bool rest = false;
        for (int k = 0; k < (first - 1) / 64 && !rest; ++k) rest = magnitude[std::size_t(k)] != 0;
        rest = rest || bits_at(magnitude, ((first - 1) / 64) * 64, (first - 1) % 64) != 0;
        if (half && (rest || (mantissa & 1) != 0)) ++mantissa;
        out = std::ldexp(double(mantissa), first + kUnitExponent);  // infinite past the largest
    }
    return negative ? -out : out;
}

}  // namespace Tavro3
