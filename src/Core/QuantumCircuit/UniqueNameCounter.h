#pragma once
// Internal: sets the next number make_unique_name gives for a base name, so
// that tests can reach counts that take billions of names to reach.
#include <cstdint>
#include <string>

namespace Tavro3::detail {

void set_next_unique_name_number(const std::string& base_name, std::uint64_t next);

}  // namespace Tavro3::detail
