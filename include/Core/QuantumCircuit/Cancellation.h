#pragma once
// Cooperative cancellation of long runs. A caller that wants its run to be
// stoppable (the Python module, for Ctrl-C) opens a CancellationScope with a
// check on its thread; long loops call check_cancelled() between units of work
// (gates, shots, batch rows, gradient segments), which asks the check about
// once per poll interval and throws Cancelled when it says stop. Threads
// without a scope (and every OpenMP parallel region) never ask or throw.
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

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
    long long next_poll_ns = 0;  // on the coarse monotonic clock; 0: ask at once
    bool stopped = false;        // the check has said stop in this scope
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
// scope throws at once. A call reads the coarse monotonic clock (a few
// nanoseconds, with a resolution of a few milliseconds), so how often the
// check is asked never depends on how fast earlier calls came. Does nothing
// without a scope
// and inside an OpenMP parallel region, where an exception must not escape.
inline void check_cancelled() {
    if (detail::open_cancellation_scopes.load(std::memory_order_relaxed) != 0)
        detail::poll_cancellation();
}

// Carries the calling thread's cancellation to worker threads, which have no
// scope of their own: workers test stop_requested() between units of work (one
// load) and end early when it is set; the calling thread, before it joins
// them, calls wait_until(done), which asks check_cancelled() once at its start
// and then while the workers run. When that throws, the relay sets the stop flag, waits until `done()`
// says every worker has ended, and lets Cancelled through; the caller then
// joins the workers as on any other failure.
class CancellationRelay {
public:
    bool stop_requested() const { return m_stop.load(std::memory_order_relaxed); }
    void request_stop() { m_stop.store(true, std::memory_order_relaxed); }

    // Returns at once when no scope is open on any thread (nothing can
    // cancel); otherwise when `done()` is true, looking every millisecond.
    // `also_stop`, when given, runs with the stop request, for workers that
    // watch flags of their own.
    template <class Done>
    void wait_until(Done&& done) {
        wait_until(std::forward<Done>(done), [] {});
    }
    template <class Done, class AlsoStop>
    void wait_until(Done&& done, AlsoStop&& also_stop) {
        if (detail::open_cancellation_scopes.load(std::memory_order_relaxed) == 0) return;
        try {
            // Asked before the first look at `done`: a request already
            // pending when the workers started stops the call even when they
            // end before that look, however fast they are.
            check_cancelled();
            while (!done()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                check_cancelled();
            }
        } catch (const Cancelled&) {
            request_stop();
            also_stop();
            while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            throw;
        }
    }

private:
    std::atomic<bool> m_stop{false};
};

}  // namespace Tavro3
