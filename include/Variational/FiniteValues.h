#pragma once
// The check that parameter values are numbers a circuit can be built from.
#include <cstddef>

namespace Tavro3 {

// Throws std::invalid_argument when one of `count` values is NaN or infinite,
// naming `request` and the row-major position of the first such value. A
// None inside a NumPy parameter array arrives here as NaN. A null pointer is
// left to the binding of the values, which refuses it.
void check_finite_values(const double* values, std::size_t count, const char* request);

}  // namespace Tavro3
