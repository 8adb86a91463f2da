// Cooperative cancellation: the per-thread check and the rate-limited poll.
#include "Core/QuantumCircuit/Cancellation.h"

#include <omp.h>

#include <time.h>

namespace Tavro3 {

namespace detail {
std::atomic<int> open_cancellation_scopes{0};
}  // namespace detail

namespace {

thread_local CancellationState t_state;

// The coarse monotonic clock in nanoseconds: read without a system call, and
// fine enough for a poll interval of tens of milliseconds.
long long coarse_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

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
    if (omp_in_parallel()) return;

    const long long now = coarse_now_ns();
    if (now < s.next_poll_ns) return;
    s.next_poll_ns =
        now + std::chrono::duration_cast<std::chrono::nanoseconds>(kCancellationPollInterval).count();
    if (s.check()) {
        s.stopped = true;
        throw Cancelled{};
    }
}

}  // namespace Tavro3
