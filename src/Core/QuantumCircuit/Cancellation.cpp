// Cooperative cancellation: the per-thread check and the rate-limited poll.
#include "Core/QuantumCircuit/Cancellation.h"

#include <omp.h>

#include <algorithm>

namespace Tavro3 {

namespace detail {
std::atomic<int> open_cancellation_scopes{0};
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Calls closer together than this let the stride between clock reads grow,
// up to kMaxStride calls; a gap longer than the poll interval resets it.
constexpr std::chrono::microseconds kFastCalls{500};
constexpr unsigned kMaxStride = 64;

thread_local CancellationState t_state;

}  // namespace

CancellationScope::CancellationScope(CancellationCheck check) : previous_(t_state) {
    t_state = CancellationState{};
    t_state.check = check;
    detail::open_cancellation_scopes.fetch_add(1, std::memory_order_relaxed);
}

CancellationScope::~CancellationScope() {
    detail::open_cancellation_scopes.fetch_sub(1, std::memory_order_relaxed);
    t_state = previous_;
}

void detail::poll_cancellation() {
    CancellationState& s = t_state;
    if (s.check == nullptr) return;
    if (s.stopped) {
        if (!omp_in_parallel()) throw Cancelled{};
        return;
    }
    if (--s.countdown != 0) return;
    s.countdown = 1;
    if (omp_in_parallel()) return;

    const Clock::time_point now = Clock::now();
    const Clock::duration gap = now - s.last_clock_read;
    s.last_clock_read = now;
    if (gap < kFastCalls)
        s.stride = std::min(s.stride * 2, kMaxStride);
    else if (gap > kCancellationPollInterval)
        s.stride = 1;
    s.countdown = s.stride;

    if (now < s.next_poll) return;
    s.next_poll = now + kCancellationPollInterval;
    if (s.check()) {
        s.stopped = true;
        throw Cancelled{};
    }
}

}  // namespace Tavro3
