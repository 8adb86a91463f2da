#pragma once
// Cooperative cancellation of long runs. A caller that wants its run to be
// stoppable (the Python module, for Ctrl-C) opens a CancellationScope with a
// check on its thread; long loops call check_cancelled() between units of work
// (gates, shots, batch rows, gradient segments), which asks the check at most
// once per poll interval and throws Cancelled when it says stop. Threads
// without a scope (and every OpenMP parallel region) never poll or throw.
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

// Makes the runs on the calling thread stoppable by `check` for the scope's
// lifetime; the first check_cancelled() inside it asks at once. Scopes nest:
// the previous check is restored at the end.
class CancellationScope {
public:
    explicit CancellationScope(CancellationCheck check);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    CancellationCheck previous_check_;
    std::chrono::steady_clock::time_point previous_next_poll_;
    bool previous_stopped_;
};

// Asks this thread's check when the poll interval has passed and throws
// Cancelled when it says stop; once it has, every later call in the same
// scope throws at once. Does nothing without a scope and inside an
// OpenMP parallel region, where an exception must not escape.
void check_cancelled();

}  // namespace Tavro3
