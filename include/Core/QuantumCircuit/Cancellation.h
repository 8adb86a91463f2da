#pragma once
// Cooperative cancellation of long runs. A caller that wants its run to be
// stoppable (the Python module, for Ctrl-C) opens a CancellationScope with a
// check on its thread; long loops call check_cancelled() between units of work
// (gates, shots, batch rows, gradient segments), which asks the check about
// once per poll interval and throws Cancelled when it says stop. Threads
// without a scope (and every OpenMP parallel region) never ask or throw.
#include <atomic>
#include <chrono>

namespace Tavro3 {

// Thrown when the check asks a run to stop. Deliberately not a
// std::exception, so that handlers for failures (backend fallbacks, error
// translations) let it pass through to the caller that opened the scope.
struct Cancelled {};

// Returns true when the running call should stop.
using CancellationCheck = bool (*)();

// How often one thread asks its check at most.
constexpr std::chrono::milliseconds kCancellationPollInterval{20};

// What one thread's scope holds; see CancellationScope.
struct CancellationState {
    CancellationCheck check = nullptr;
    std::chrono::steady_clock::time_point next_poll{};
    std::chrono::steady_clock::time_point last_clock_read{};
    unsigned stride = 1;     // calls between two reads of the clock
    unsigned countdown = 1;  // calls left until the next read
    bool stopped = false;    // the check has said stop in this scope
};

// Makes the runs on the calling thread stoppable by `check` for the scope's
// lifetime; the first check_cancelled() inside it asks at once. Scopes nest:
// the previous state is restored at the end.
class CancellationScope {
public:
    explicit CancellationScope(CancellationCheck check);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    CancellationState previous_;
};

namespace detail {
// Scopes open on any thread: without one, check_cancelled() costs one load.
extern std::atomic<int> open_cancellation_scopes;
void poll_cancellation();
}  // namespace detail

// Asks this thread's check when the poll interval has passed and throws
// Cancelled when it says stop; once it has, every later call in the same
// scope throws at once. The clock is read only every few calls when calls
// come fast, so a call costs a few nanoseconds. Does nothing without a scope
// and inside an OpenMP parallel region, where an exception must not escape.
inline void check_cancelled() {
    if (detail::open_cancellation_scopes.load(std::memory_order_relaxed) != 0)
        detail::poll_cancellation();
}

}  // namespace Tavro3
