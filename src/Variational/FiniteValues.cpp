// Parameter values must be finite (see FiniteValues.h).
#include "Variational/FiniteValues.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace Tavro3 {

void check_finite_values(const double* values, std::size_t count, const char* request) {
    if (values == nullptr) return;  // no values: the binding refuses that
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isfinite(values[i])) continue;
        std::ostringstream text;
        text << request << " : params must be finite numbers, but element " << i
             << " (row-major) is " << values[i];
        if (std::isnan(values[i])) text << " (a None in the array becomes nan)";
        text << ".";
        throw std::invalid_argument(text.str());
    }
}

}  // namespace Tavro3
