#pragma once
// A loop that opens an OpenMP region only for a team. A region opened for one
// thread still has the runtime allocate a team for it, and a failed
// allocation there ends the process; small work (one thread by the thread
// policy, ThreadPolicy.h) runs on the calling thread with no region at all.
#include <cstdint>

namespace Tavro3::threading {

// body(i) for every i below `count`, on `threads` threads (a loop_threads()
// figure) with a static schedule; on the calling thread alone, without a
// region, for fewer than two. `body` must not throw.
template <class Body>
void team_loop(std::int64_t count, int threads, const Body& body) {
    if (threads < 2) {
        for (std::int64_t i = 0; i < count; ++i) body(i);
        return;
    }
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::int64_t i = 0; i < count; ++i) body(i);
}

}  // namespace Tavro3::threading
