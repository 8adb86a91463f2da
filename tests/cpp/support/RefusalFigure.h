#pragma once
// The figure a memory check's refusal names, and the figure of a call: what
// it names when refused in a room of 1 MiB.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/AddressSpaceLimit.h"

namespace support {

// The need a refusal names ("... : needs 17.0 MiB (...)"), in bytes; 0 when
// it names none.
inline double named_need(const std::string& refusal) {
    const std::size_t at = refusal.find(" : needs ");
    if (at == std::string::npos) return 0.0;
    char* unit = nullptr;
    const double count = std::strtod(refusal.c_str() + at + 9, &unit);
    const std::string text(unit);
    const double scale = text.rfind(" GiB", 0) == 0   ? double(1 << 30)
                         : text.rfind(" MiB", 0) == 0 ? double(1 << 20)
                         : text.rfind(" KiB", 0) == 0 ? 1024.0
                                                      : 1.0;
    return count * scale;
}

// The figure that `call` names when it is refused in a room of 1 MiB (0 when
// it runs there, which fails the test). Leaves that limit in place.
inline double figure_of(const std::function<void()>& call) {
    EXPECT_TRUE(limit_room(std::uint64_t(1) << 20));
    try {
        call();
        ADD_FAILURE() << "ran in 1 MiB";
    } catch (const std::runtime_error& e) {
        return named_need(e.what());
    }
    return 0.0;
}

}  // namespace support
