#pragma once
// Number formatting shared by the text forms of expressions and results.
#include <cstddef>
#include <string>
#include <vector>

namespace Tavro3 {
namespace VariationalText {

// A double as a default C++ stream writes it: general notation, six
// significant digits, trailing zeros dropped (2, 0.5, 3.14159, 1.23457e+06).
std::string format_number(double v);

// Coordinates in decimal, separated by ",".
std::string join_coordinates(const std::vector<std::size_t>& coords);

}  // namespace VariationalText
}  // namespace Tavro3
