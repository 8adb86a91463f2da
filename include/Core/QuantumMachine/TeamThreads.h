#pragma once
// The threads of the library's own OpenMP teams and their CPU time.
//
// The free-CPU estimate of the thread policy takes the CPU time of these
// threads, and only these, out of the machine's busy time: the library's team
// spins at its barriers and between regions, which is no load on the cores it
// was given. Every other thread of the process (a BLAS library's workers,
// another OpenMP runtime's pool, a Python thread doing other work) competes
// with the team like another process's thread and counts as load.
//
// A thread joins when it runs a region that enrol_team() opens (the
// library's own team threads, TeamDispatch.h, when they start). The policy
// opens one before the first region of a team that may hold threads not seen
// yet (the runtime starts threads when a team grows, and when the runtime
// binds threads to places, whenever its size changes), so every thread that
// runs the library's regions has joined before its work is measured. A
// thread's CPU time is read through its own CPU clock; when a member ends, its
// time so far is kept, so that the sum never drops.
//
// Header-only, like the policy that uses it.
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <omp.h>

#include <mutex>

#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/FirstReading.h"
#include "Core/QuantumMachine/ForkedChild.h"
#include "Core/QuantumMachine/ProcessLocks.h"

namespace Tavro3::threading::detail {

// The kernel's id of the calling thread (its entry in /proc/self/task).
inline pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

inline double seconds_of(const timespec& ts) {
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

class TeamThreads {
public:
    // More members than this are not followed: their time counts as load.
    static constexpr int kSlots = 512;

    // Adds the calling thread (once; later calls do nothing).
    void join() {
        Membership& m = membership();
        if (m.slot >= 0 || m.refused) return;
        clockid_t clock{};
        if (pthread_getcpuclockid(pthread_self(), &clock) != 0) {
            m.refused = true;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (int s = 0; s < kSlots; ++s) {
            if (slots_[s].used) continue;
            slots_[s] = Slot{clock, this_thread_id(), true};
            if (s >= high_) high_ = s + 1;
            m.slot = s;
            m.owner = this;
            return;
        }
        m.refused = true;
    }

    // Whether the calling thread is a member.
    bool has_this_thread() { return membership().slot >= 0; }

    // Whether the thread with the kernel id `tid` is a member.
    bool has_thread_id(pid_t tid) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int s = 0; s < high_; ++s)
            if (slots_[s].used && slots_[s].tid == tid) return true;
        return false;
    }

    // Members that run now.
    int members() {
        std::lock_guard<std::mutex> lock(mutex_);
        int count = 0;
        for (int s = 0; s < high_; ++s) count += slots_[s].used ? 1 : 0;
        return count;
    }

    // CPU-seconds of every member so far, those that have ended included.
    double cpu_seconds() {
        std::lock_guard<std::mutex> lock(mutex_);
        double sum = ended_;
        for (int s = 0; s < high_; ++s) {
            timespec ts{};
            if (slots_[s].used && clock_gettime(slots_[s].clock, &ts) == 0) sum += seconds_of(ts);
        }
        return sum;
    }

private:
    friend TeamThreads& team_threads();

    struct Slot {
        clockid_t clock{};
        pid_t tid = 0;
        bool used = false;
    };

    // The calling thread's place; leaves it when the thread ends.
    struct Membership {
        int slot = -1;
        bool refused = false;
        TeamThreads* owner = nullptr;
        ~Membership() {
            if (owner) owner->leave(slot);
        }
    };

    static Membership& membership() {
        thread_local Membership m;
        return m;
    }

    // Called on the ending thread itself: its clock is still readable.
    void leave(int slot) {
        timespec ts{};
        const bool read = clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (read) ended_ += seconds_of(ts);
        slots_[slot].used = false;
    }

    std::mutex mutex_;
    Slot slots_[kSlots];
    int high_ = 0;
    double ended_ = 0.0;
};

// Never destroyed: threads that end during the process's exit still leave it.
// Its mutex is a process-wide lock (ProcessLocks.h), registered by every
// shared object that holds a copy of the list.
inline TeamThreads& team_threads() {
    static TeamThreads* const instance = [] {
        TeamThreads* made = new TeamThreads;
        process_locks::register_mutex(process_locks::Rank::kTeamThreads, made->mutex_);
        return made;
    }();
    return *instance;
}

// Made as each shared object that holds a copy loads: a child forked while
// a thread was making it would wait for ever for the making to end.
[[maybe_unused]] inline TeamThreads& g_team_threads_made_at_load = team_threads();

// Opens a region of `threads` threads in which every thread joins the
// library's team threads. The runtime gives the next region of as many threads
// opened by the same thread the same threads. Under an address-space limit
// each thread but the opening one also reserves its allocator arena there,
// so that what it takes of the room is taken by the time the region ends;
// returns how many could not (their allocations are mapped one by one).
inline int enrol_team(int threads, bool limited = false) {
    int lacking = 0;
#pragma omp parallel num_threads(threads) reduction(+ : lacking)
    {
        team_threads().join();
        if (limited && omp_get_thread_num() != 0) lacking += thread_may_reserve_arena() ? 1 : 0;
    }
    return lacking;
}

// Whether the runtime places threads (OMP_PROC_BIND, OMP_PLACES): a team of
// another size then takes its threads from other places, and the runtime may
// start threads for them even when the team shrinks.
inline bool runtime_binds_threads() {
    static FirstReading<bool> binds;
    return binds.get([] { return omp_get_proc_bind() != omp_proc_bind_false; });
}

// The largest team the calling thread has enrolled since its team last
// shrank: a region of more threads may start threads that have not joined.
inline int& enrolled_team_of_this_thread() {
    thread_local int size = 1;
    return size;
}

// Before a region of `threads` threads opened by the calling thread: makes
// sure every thread of that team has joined, and returns the threads the
// region gets. A team that grows gets only the new threads whose address
// space fits under an address-space limit (CallClaims.h): an OpenMP thread
// that cannot start ends the process.
inline int enrol_before_region(int threads) {
    int& enrolled = enrolled_team_of_this_thread();
    if (threads < 2) return threads;  // a serial region starts or stops no thread
    if (threads > enrolled || (threads != enrolled && runtime_binds_threads())) {
        if (omp_in_parallel()) return threads;  // a nested region gets no new team
        if (threads > enrolled) threads = enrolled + new_threads_that_fit(threads - enrolled);
        if (threads < 2) return 1;
        mark_children_of_forks();
        const bool limited = address_space_limited();
        const int lacking = enrol_team(threads, limited);
        // The new threads' stacks and arenas are mapped now: a reading of
        // the room from before is out of date, and the part of the claim of
        // the call whose work opens the region that counted them is taken
        // (its outstanding claim never counts them again).
        if (threads > enrolled) note_mapping();
        Claim* claim = claim_of_this_thread();
        if (limited && threads > enrolled && claim && claim->noted)
            claim->add_taken(double(threads - enrolled) * new_thread_bytes() -
                             double(lacking) * kArenaBytes);
    }
    enrolled = threads;
    return threads;
}

}  // namespace Tavro3::threading::detail
