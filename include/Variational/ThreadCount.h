#pragma once
// Thread counts of the gradient and Hamiltonian work.
#include <cstddef>

namespace Tavro3 {

// Integer part of half the OpenMP maximum, at least 1.
std::size_t half_max_threads();

// 1 for loops over 512 amplitudes or fewer, else half_max_threads().
std::size_t threads_for_length(std::size_t length);

}  // namespace Tavro3
