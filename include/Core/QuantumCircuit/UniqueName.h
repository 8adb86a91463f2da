#pragma once
// Process-wide default names: "<base>_<n>", one counter per base name.
#include <string>

namespace Tavro3 {

// Returns the base name followed by "_" and the next value of the base name's
// own counter (starting at 0). Safe to call from many threads at once: every
// caller gets a name no other caller got for the same base name.
std::string make_unique_name(const std::string& base_name);

}  // namespace Tavro3
