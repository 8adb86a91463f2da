// The library's thread starts (see ThreadStart.h).
#include "Core/QuantumMachine/ThreadStart.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "Core/QuantumMachine/AddressSpace.h"
#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/ForkedChild.h"

namespace Tavro3::threading {

namespace {

std::atomic<long long> g_wanted{0};
std::atomic<long long> g_started{0};
std::atomic<void (*)()> g_entry_hook{nullptr};

// What one thread gets: its own copy of the work and its index.
struct Handover {
    std::function<void(int)> body;
    int index = 0;
    const char* name = nullptr;
    // For threads in the caller's claim under a limit: counts the thread in
    // once it has reserved its allocator arena (in `lacking` too when it
    // could not), while the caller waits.
    std::atomic<int>* reserved = nullptr;
    std::atomic<int>* lacking = nullptr;
};

void* entry(void* arg) {
    const std::unique_ptr<Handover> handover(static_cast<Handover*>(arg));
    if (void (*hook)() = g_entry_hook.load(std::memory_order_acquire)) hook();
    if (handover->reserved) {
        if (thread_may_reserve_arena()) handover->lacking->fetch_add(1, std::memory_order_relaxed);
        handover->reserved->fetch_add(1, std::memory_order_release);  // touched no more
    } else if (address_space_limited()) {
        // Its arena now rather than on some later allocation, so that a
        // reading of the room from before is known to be out of date.
        thread_may_reserve_arena();
        detail::note_mapping();
    }
    if (handover->name) pthread_setname_np(pthread_self(), handover->name);
    try {
        handover->body(handover->index);
    } catch (...) {
        std::terminate();  // as for any thread whose work throws
    }
    return nullptr;
}

// How many of `wanted` threads fit in the room. Threads outside the calling
// thread's claim leave that claim's bytes to its call: they get what fits
// beside every claim, counted here as that many threads more wanted (rounded
// up, so never more than fits).
int threads_that_fit(int wanted, const ThreadOptions& options) {
    if (wanted < 1) return 0;
    const Claim* mine = detail::claim_of_this_thread();
    if (options.in_callers_claim || !mine || !mine->noted || !(mine->outstanding() > 0.0) ||
        !address_space_limited())
        return new_threads_that_fit(wanted);
    const double held = std::ceil(mine->outstanding() / new_thread_bytes());
    if (held >= double(1 << 20)) return 0;
    const int reserved = static_cast<int>(held);
    const int fit = new_threads_that_fit(wanted + reserved) - reserved;
    return fit > 0 ? fit : 0;
}

// Blocks every signal but the faults on the calling thread for the scope's
// lifetime: threads started meanwhile keep that mask.
class FaultsOnlyScope {
public:
    explicit FaultsOnlyScope(bool active) : active_(active) {
        if (!active_) return;
        sigset_t blocked;
        sigfillset(&blocked);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
            sigdelset(&blocked, fault);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~FaultsOnlyScope() {
        if (active_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    FaultsOnlyScope(const FaultsOnlyScope&) = delete;
    FaultsOnlyScope& operator=(const FaultsOnlyScope&) = delete;

private:
    bool active_;
    sigset_t previous_{};
};

}  // namespace

StartedThreads::StartedThreads(StartedThreads&& other) noexcept
    : joinable_(std::move(other.joinable_)), started_(other.started_) {
    other.joinable_.clear();
    other.started_ = 0;
}

StartedThreads& StartedThreads::operator=(StartedThreads&& other) noexcept {
    if (this != &other) {
        join();
        joinable_ = std::move(other.joinable_);
        started_ = other.started_;
        other.joinable_.clear();
        other.started_ = 0;
    }
    return *this;
}

void StartedThreads::join() noexcept {
    for (pthread_t thread : joinable_) pthread_join(thread, nullptr);
    joinable_.clear();
}

StartedThreads start_threads(int wanted, std::function<void(int)> body,
                             const ThreadOptions& options) {
    StartedThreads started;
    if (wanted > 0) g_wanted.fetch_add(wanted, std::memory_order_relaxed);
    const int fit = threads_that_fit(wanted, options);
    if (fit < 1) return started;
    try {
        if (!options.detached) started.joinable_.reserve(std::size_t(fit));
    } catch (const std::bad_alloc&) {
        return started;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return started;
    std::size_t stack = 0;
    if (options.min_stack > 0 &&
        (pthread_attr_getstacksize(&attr, &stack) != 0 || stack < options.min_stack))
        pthread_attr_setstacksize(&attr, options.min_stack);
    if (options.detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A child forked from now on knows that it lacks these threads.
    detail::mark_children_of_forks();
    // Threads the calling thread's call counted in its claim: that part of
    // the claim is taken once their stacks and arenas are mapped, which the
    // threads' first step does, before this returns.
    Claim* mine = detail::claim_of_this_thread();
    const bool in_claim = options.in_callers_claim && mine && mine->noted && address_space_limited();
    std::atomic<int> reserved{0};
    std::atomic<int> lacking{0};
    {
        const FaultsOnlyScope faults_only(options.block_signals);
        for (int k = 0; k < fit; ++k) {
            Handover* handover = nullptr;
            try {
                handover = new Handover{body, k, options.name, in_claim ? &reserved : nullptr,
                                        in_claim ? &lacking : nullptr};
            } catch (const std::bad_alloc&) {
                break;
            }
            pthread_t thread;
            if (pthread_create(&thread, &attr, &entry, handover) != 0) {
                delete handover;
                break;
            }
            if (!options.detached) started.joinable_.push_back(thread);  // reserved: never throws
            ++started.started_;
        }
    }
    pthread_attr_destroy(&attr);
    g_started.fetch_add(started.started_, std::memory_order_relaxed);
    if (in_claim && started.started_ > 0)
        while (reserved.load(std::memory_order_acquire) < started.started_) sched_yield();
    // Their stacks (and, in the caller's claim, their arenas) are mapped: a
    // reading of the room from before is out of date.
    if (started.started_ > 0) detail::note_mapping();
    if (in_claim && started.started_ > 0) {
        mine->add_taken(double(started.started_) * new_thread_bytes() -
                        double(lacking.load(std::memory_order_relaxed)) * detail::kArenaBytes);
    }
    return started;
}

namespace internal {
ThreadStartCounts thread_start_counts_for_testing() {
    return {g_wanted.load(std::memory_order_relaxed), g_started.load(std::memory_order_relaxed)};
}

void set_thread_entry_hook_for_testing(void (*hook)()) {
    g_entry_hook.store(hook, std::memory_order_release);
}
}  // namespace internal

}  // namespace Tavro3::threading
