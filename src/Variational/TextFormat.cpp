/*
 * Turns numbers and coordinate lists into the text used by result listings.
 */
#include "Variational/TextFormat.h"

#include <locale>
#include <sstream>

namespace Tavro3 {
namespace VariationalText {

std::string format_number(double v) {
    std::ostringstream os;
    // The classic locale keeps the decimal point a dot whatever the global locale is.
    os.imbue(std::locale::classic());
    os << v;
    return os.str();
}

std::string join_coordinates(const std::vector<std::size_t>& coords) {
    std::string s;
    for (std::size_t i = 0; i < coords.size(); ++i) {
        if (i != 0) s += ',';
        s += std::to_string(coords[i]);
    }
    return s;
}

}  // namespace VariationalText
}  // namespace Tavro3
