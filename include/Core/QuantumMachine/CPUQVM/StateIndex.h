#pragma once
// Index arithmetic of the state-vector kernels.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tavro3 {

// `index` with a 0 bit inserted at each listed position. The positions must be
// distinct, at least one, and sorted ascending (bits from p_j upwards move up).
inline std::size_t insert_zero_bits(std::size_t index, const std::vector<std::size_t>& positions) {
    const std::size_t k = positions.size();
    std::uint64_t x = index;
    std::uint64_t result = 0;
    std::uint64_t prev_mask = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const std::uint64_t mask = (std::uint64_t(1) << (positions[j] - j)) - 1;
        result += (x & ~prev_mask & mask) << j;
        prev_mask = mask;
    }
    result += (x & ~prev_mask) << k;
    return static_cast<std::size_t>(result);
}

}  // namespace Tavro3
