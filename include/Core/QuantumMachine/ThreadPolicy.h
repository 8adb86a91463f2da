#pragma once
// How many threads a parallel loop of the library gets. Every OpenMP loop over
// a state vector (gate kernels, preparation and measurement, the adjoint
// sweep, Pauli-operator application and expectations, block unitaries) asks
// here, so that the whole process follows one policy:
//
// - A loop of at most kSerialIterations iterations runs on the calling thread:
//   below that, opening a team risks more than the work it shares out when
//   other processes compete for the cores. When the team's cores are free
//   (see small_loops_share), loops of more than kIdleSerialIterations
//   iterations take the team as well: on idle cores a region opens in
//   microseconds.
// - Every parallel region gets the same team size, team_size(). A region with
//   another team size than the previous one makes the runtime stop or start
//   threads, which costs more than most regions.
// - The team never has more threads than the OpenMP maximum (the runtime's
//   default of one thread per CPU, or a count the user set with
//   OMP_NUM_THREADS or omp_set_num_threads) and the CPUs the process may run
//   on (its affinity mask; under OMP_PROC_BIND, whose runtime binds the
//   calling thread to one place, the CPUs of every place). Where the user
//   asked the runtime to place threads, it places the team's threads; under
//   a binding that puts the whole team on the calling thread's place
//   (master), the team is no larger than that place (PlaceBinding.h): one
//   thread where the place is one CPU.
// - Nor more than the CPUs that other work leaves free (FreeCpus.h): other
//   processes, and the threads of this process that are not the library's
//   teams, whether or not the user set a count. The OpenMP runtime's threads
//   spin for a while at every barrier; when they outnumber the free cores,
//   each region waits for a thread that has lost its core, and a gradient
//   request became tens of times slower than on one thread (with
//   OMP_NUM_THREADS=4 or 8 and four busy processes, 14 to 27 times at 18
//   qubits). Letting the threads sleep at once instead (a passive wait
//   policy) kept such a team at the one-thread time but cost every region a
//   wake-up: two to three times the time of a spinning team on free cores.
// - Threads that call the library at the same time share the free CPUs
//   (CallerTeams.h): a caller gets what the others' teams leave, and no more
//   than an even share while others are active, never a full team each.
// - Before a region whose team may hold threads the runtime has just started,
//   the policy lets them join the library's team threads (TeamThreads.h), so
//   that their time is never taken for load.
// - The regions of calls from Python run on the library's own team threads
//   (TeamDispatch.h), whichever thread calls, so that the process holds one
//   OpenMP pool per concurrent caller rather than one per calling thread.
// - In a child forked after the library had started threads, every loop runs
//   on one thread (ForkedChild.h).
//
// Header-only so that every component can use it without a link dependency.
#include <omp.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "Core/QuantumMachine/CallerTeams.h"
#include "Core/QuantumMachine/FirstReading.h"
#include "Core/QuantumMachine/ForkedChild.h"
#include "Core/QuantumMachine/FreeCpus.h"
#include "Core/QuantumMachine/PlaceBinding.h"
#include "Core/QuantumMachine/TeamThreads.h"

namespace Tavro3::threading {

// Loops of at most 2^15 iterations run serially: a one-qubit gate on 2^16
// amplitudes takes about 0.1 ms on one core (bench/bench_kernels). Opening a
// region costs a few microseconds when the team's cores are free, but whole
// milliseconds when a thread has to wait for a core that another process
// holds (measured on 8 shared cores: 11 to 16 ms for a 4-thread copy of
// 2^14 amplitudes that takes 0.015 ms on one thread). Smaller loops risk far
// more than a team can save them; larger ones gain several times over.
constexpr std::size_t kSerialIterations = std::size_t(1) << 15;

// Loops above this many iterations also take the team when its cores are
// free. Measured on the 8 shared cores with a team of 4 threads given to the
// loops above limits from 2^9 to 2^13 (a gradient request of 4 layers on 10
// to 16 qubits, side by side): the gradient at 14 to 16 qubits took 0.4 to
// 0.6 of its serial time from 2^12 down, the forward run's fused 4-qubit
// blocks (2^(n-4) groups) gained only once their groups exceeded the limit,
// and 11 to 13 qubits gained about as much as the noise.
constexpr std::size_t kIdleSerialIterations = std::size_t(1) << 10;

// Held in variables only so that the C++ tests can lower them and run the
// parallel paths on small states, and benchmarks can try other limits.
inline std::atomic<std::size_t> g_serial_iterations{kSerialIterations};
inline std::atomic<std::size_t> g_idle_serial_iterations{kIdleSerialIterations};

namespace internal {
// For C++ tests and benchmarks only.
inline void set_serial_iterations_for_testing(std::size_t iterations) {
    g_serial_iterations.store(iterations, std::memory_order_relaxed);
}
inline void set_idle_serial_iterations_for_testing(std::size_t iterations) {
    g_idle_serial_iterations.store(iterations, std::memory_order_relaxed);
}
}  // namespace internal

namespace detail {

// Whether OMP_WAIT_POLICY asked for passive waiting when first asked.
inline bool passive_wait_in_environment() {
    static FirstReading<bool> passive;
    return passive.get([] {
        const char* value = std::getenv("OMP_WAIT_POLICY");
        return value && strcasecmp(value, "passive") == 0;
    });
}

}  // namespace detail

// Whether loops below the serial limit take a team of `team` threads on a
// machine where other processes leave `free` of the process's `cpus` CPUs
// free (0: not known). They do when the free CPUs hold the whole team and one
// more, or are every CPU: a small region then costs microseconds, and a
// process that starts meanwhile finds a core without taking one of the
// team's. Not when the runtime's threads wait passively: waking a sleeping
// thread takes longer than such a loop.
inline bool small_loops_share(int team, int free, int cpus, bool passive) {
    if (passive || team < 2 || free < 1) return false;
    return free >= std::min(team + 1, cpus);
}

// The CPUs the process may run on (detail::affinity_mask) when first asked,
// at least 1: under OMP_PROC_BIND too, where the calling thread is bound to
// one place.
inline int affinity_cpus() {
    static detail::FirstReading<int> cpus;
    return cpus.get([] {
        const int count = CPU_COUNT(&detail::affinity_mask());
        return count > 0 ? count : 1;
    });
}

// The team of every parallel region, and whether loops below the serial
// limit share it (small_loops_share).
struct Team {
    int size = 1;
    bool small_loops = false;
};

// The team size for an OpenMP maximum of `wanted` threads on `cpus` CPUs of
// which other work leaves `free` free (0: not known), while `others` other
// callers hold teams: `wanted`, capped at `cpus` and at `free`; with other
// callers, also at what their teams leave of the free CPUs and at an even
// share of them (rounded up). At least 1: the caller's own thread.
inline int team_for(int wanted, int cpus, int free, detail::OtherCallers others = {}) {
    int team = wanted < 1 ? 1 : (wanted > cpus ? cpus : wanted);
    if (free > 0 && free < team) team = free;
    if (others.callers > 0) {
        const int cores = free > 0 ? free : cpus;
        const int share = (cores + others.callers) / (others.callers + 1);
        team = std::min({team, cores - others.threads, share});
    }
    return team < 1 ? 1 : team;
}

// The team for the readings of the moment: `wanted` and `cpus` as for
// team_for, `free` CPUs left by other work, the teams of `others` other
// callers, and whether the runtime's threads wait passively. Loops below the
// serial limit share the team as small_loops_share says for the CPUs and
// free CPUs the other callers' teams leave.
inline Team decide_team(int wanted, int cpus, int free, detail::OtherCallers others,
                        bool passive) {
    Team team;
    if (wanted < 2 || cpus < 2) return team;
    team.size = team_for(wanted, cpus, free, others);
    const int free_left = free > 0 ? free - others.threads : 0;
    team.small_loops = free_left > 0 &&
                       small_loops_share(team.size, free_left, cpus - others.threads, passive);
    return team;
}

// The OpenMP maximum of the calling thread, no larger than the place the
// runtime binds its team to (place_team_cap), nor than the team its call's
// memory check found room for (claimed_team_cap, CallClaims.h).
inline int wanted_threads() {
    int wanted = omp_get_max_threads();
    if (wanted < 2) return wanted;
    const int room = claimed_team_cap();
    if (room > 0 && room < wanted) wanted = room;
    if (wanted < 2) return wanted;
    const int cap = place_team_cap();
    return cap > 0 && cap < wanted ? cap : wanted;
}

// The team of wanted_threads() on affinity_cpus() with the free CPUs of the
// last sampling interval and the other callers' teams; notes the calling
// thread's team for the others. Inside a parallel region (where a region
// opens a team only when the runtime allows nested teams) nothing is noted.
// One thread in a child forked after the library had started threads
// (ForkedChild.h).
inline Team current_team() {
    const int cpus = affinity_cpus();
    const int wanted = wanted_threads();
    if (wanted < 2 || cpus < 2 || detail::in_forked_child()) return Team{};
    const long long now = detail::steady_ms();
    const int free = detail::free_cpus().get(cpus, now);
    const bool passive = detail::passive_wait_in_environment();
    detail::CallerTeams& callers = detail::caller_teams();
    if (omp_in_parallel()) return decide_team(wanted, cpus, free, {}, passive);
    const int slot = callers.slot_of_this_thread();
    const Team team = decide_team(wanted, cpus, free, callers.others(slot, now), passive);
    callers.use(slot, team.size, now);
    return team;
}

inline int team_size() { return current_team().size; }

// The most threads a team of the calling thread can have, whatever the load
// (within the place a binding puts its team on):
// for bounds made before a call, which must not note a team for the calling
// thread as current_team() does (the others would then share the CPUs with a
// caller that runs nothing).
inline int largest_team() {
    return std::max(1, std::min(wanted_threads(), affinity_cpus()));
}

namespace detail {

// loop_threads() before the new team's threads have joined the library's.
inline int unenrolled_loop_threads(std::size_t iterations) {
    const std::size_t limit = g_serial_iterations.load(std::memory_order_relaxed);
    if (iterations <= limit &&
        iterations <= g_idle_serial_iterations.load(std::memory_order_relaxed))
        return 1;
    const Team team = current_team();
    return iterations > limit || team.small_loops ? team.size : 1;
}

}  // namespace detail

// Threads of a loop of `iterations` iterations: 1 up to the serial limit,
// team_size() above; above kIdleSerialIterations, also the team when its
// cores are free. Every parallel region of the library takes its thread count
// from here (or from the overload below), which lets the threads of a team
// that has grown join the library's team threads first.
inline int loop_threads(std::size_t iterations) {
    return detail::enrol_before_region(detail::unenrolled_loop_threads(iterations));
}

// loop_threads() for a loop whose caller asked for at most `requested`
// threads: one thread for a request below 2.
inline int loop_threads(std::size_t iterations, std::size_t requested) {
    if (requested < 2) return 1;
    int threads = detail::unenrolled_loop_threads(iterations);
    if (requested < static_cast<std::size_t>(threads)) threads = static_cast<int>(requested);
    return detail::enrol_before_region(threads);
}

}  // namespace Tavro3::threading
