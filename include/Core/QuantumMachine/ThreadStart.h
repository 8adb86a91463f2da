#pragma once
// The one way the library starts a thread of its own.
//
// Under an address-space limit a new thread takes its stack and, on its first
// allocation, an allocator arena (AddressSpace.h). A thread that cannot get
// its stack is not started (EAGAIN); one that gets its stack but not the
// memory of its thread-local data ends the process. So every thread the
// library starts (its team threads, the transpiler passes' workers) starts
// here, and only where its address space fits beside the calls in progress
// (CallClaims.h). The caller learns how many threads started and runs the
// work of the others on its own thread: where none fits, all of it. A start
// that fails even so (the system refusing a thread) counts as a thread that
// did not fit.
//
// OpenMP teams are started by the runtime, not here: their regions take
// their size from the thread policy, which weighs the threads a team adds in
// the same way (TeamThreads.h, enrol_before_region).
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace Tavro3::threading {

struct ThreadOptions {
    // The least stack the threads get; the system's default when larger.
    std::size_t min_stack = 0;
    // Block every signal but the faults, so that a Ctrl-C reaches the
    // calling thread (which relays it to the work) and never a worker.
    bool block_signals = false;
    // Not joined: the thread ends on its own and nothing waits for it.
    bool detached = false;
    // The calling thread's call counted these threads in its claim when it
    // sized its team (a team thread that runs the call's work): they are
    // weighed beside the other calls' claims only. Other threads are weighed
    // beside every claim, the calling thread's own included, whose room its
    // call may still take.
    bool in_callers_claim = false;
    // The threads' name (at most 15 characters); null: the caller's.
    const char* name = nullptr;
};

// The threads one start_threads call started: joined by join() or, at the
// latest, when the object is destroyed (detached threads are never joined).
class StartedThreads {
public:
    StartedThreads() = default;
    StartedThreads(StartedThreads&& other) noexcept;
    StartedThreads& operator=(StartedThreads&& other) noexcept;
    StartedThreads(const StartedThreads&) = delete;
    StartedThreads& operator=(const StartedThreads&) = delete;
    ~StartedThreads() { join(); }

    // How many threads started: those of the indices 0 to count() - 1.
    int count() const { return started_; }

    // Waits until every joinable thread has ended; later calls do nothing.
    void join() noexcept;

private:
    friend StartedThreads start_threads(int, std::function<void(int)>, const ThreadOptions&);
    std::vector<pthread_t> joinable_;
    int started_ = 0;
};

// Starts up to `wanted` threads, of which the k-th (from 0) runs body(k):
// as many as fit in the address-space room (every one without a limit),
// fewer where the system refuses one or the memory to hand over the work
// cannot be had. The caller runs the work of indices count() to wanted - 1
// itself. `body` must not throw; each thread holds its own copy of it.
StartedThreads start_threads(int wanted, std::function<void(int)> body,
                             const ThreadOptions& options = {});

namespace internal {
// The threads start_threads was asked for and started since the process
// began; for tests, which check that work reached it and what it started.
struct ThreadStartCounts {
    long long wanted = 0;
    long long started = 0;
};
ThreadStartCounts thread_start_counts_for_testing();
// Calls `hook` (null: none) first thing in every thread start_threads
// starts, before the thread reserves its allocator arena.
void set_thread_entry_hook_for_testing(void (*hook)());
}  // namespace internal

}  // namespace Tavro3::threading
