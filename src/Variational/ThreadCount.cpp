#include "Variational/ThreadCount.h"

#include <omp.h>

namespace Tavro3 {

std::size_t half_max_threads() {
    // With an OpenMP maximum of 1 half of it truncates to 0, which is no
    // thread count: use one thread then.
    const int half = static_cast<int>(omp_get_max_threads() * 0.5);
    return half < 1 ? 1 : static_cast<std::size_t>(half);
}

std::size_t threads_for_length(std::size_t length) {
    return length <= 512 ? 1 : half_max_threads();
}

}  // namespace Tavro3
