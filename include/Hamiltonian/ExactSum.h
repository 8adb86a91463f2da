#pragma once
// The exact sum of finite doubles, rounded once: held as a fixed-point
// integer wide enough for every finite double and for 2^64 of them, so that
// neither the order of the numbers nor a partial sum past the largest double
// changes the outcome.
#include <array>
#include <cstdint>

namespace Tavro3 {

class ExactSum {
public:
    // Adds a finite number (a NaN or an infinity is ignored: callers refuse
    // them before they sum).
    void add(double x);
    // The exact sum rounded to the nearest double, ties to even; +-infinity
    // when that rounding is past the largest double.
    double value() const;

private:
    // Two's complement, least significant word first, in units of 2^-1074.
    // The largest finite double takes bits up to 2097; 64 more hold the
    // carries of 2^64 additions and the sign.
    static constexpr int kWords = 34;
    std::array<std::uint64_t, kWords> words_{};
};

}  // namespace Tavro3
