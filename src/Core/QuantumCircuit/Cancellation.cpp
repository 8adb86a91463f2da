// Cooperative cancellation: the per-thread check and the rate-limited poll.
#include "Core/QuantumCircuit/Cancellation.h"

#include <omp.h>

namespace Tavro3 {

namespace {

using Clock = std::chrono::steady_clock;

thread_local CancellationCheck t_check = nullptr;
thread_local Clock::time_point t_next_poll{};
// Set once the check has said stop: every later poll in the scope stops too.
thread_local bool t_stopped = false;

}  // namespace

CancellationScope::CancellationScope(CancellationCheck check)
    : previous_check_(t_check), previous_next_poll_(t_next_poll), previous_stopped_(t_stopped) {
    t_check = check;
    t_next_poll = Clock::time_point{};
    t_stopped = false;
}

CancellationScope::~CancellationScope() {
    t_check = previous_check_;
    t_next_poll = previous_next_poll_;
    t_stopped = previous_stopped_;
}

void check_cancelled() {
    if (t_check == nullptr || omp_in_parallel()) return;
    if (t_stopped) throw Cancelled{};
    const Clock::time_point now = Clock::now();
    if (now < t_next_poll) return;
    t_next_poll = now + kCancellationPollInterval;
    if (t_check()) {
        t_stopped = true;
        throw Cancelled{};
    }
}

}  // namespace Tavro3
