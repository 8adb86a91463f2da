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
//   on (its affinity mask).
// - Nor more than the CPUs that other processes leave free, measured from the
//   kernel's CPU accounting at most every kLoadSampleMs milliseconds, whether
//   or not the user set a count. The OpenMP runtime's threads spin for a
//   while at every barrier; when they outnumber the free cores, each region
//   waits for a thread that has lost its core to another process, and a
//   gradient request became tens of times slower than on one thread (with
//   OMP_NUM_THREADS=4 or 8 and four busy processes, 14 to 27 times at 18
//   qubits). Letting the threads sleep at once instead (a passive wait
//   policy) kept such a team at the one-thread time but cost every region a
//   wake-up: two to three times the time of a spinning team on free cores.
//
// Header-only so that every component can use it without a link dependency.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <omp.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

// How often the free CPUs are measured again.
constexpr long kLoadSampleMs = 50;

// An interval longer than this since the last measurement is not averaged.
constexpr long kStaleSampleMs = 2 * kLoadSampleMs;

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

inline const cpu_set_t& affinity_mask() {
    static const cpu_set_t mask = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) {
            CPU_ZERO(&set);
            for (int c = 0; c < omp_get_num_procs() && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
        }
        return set;
    }();
    return mask;
}

// CPU time of the CPUs in the affinity mask from /proc/stat, in seconds: busy
// (everything but idle and I/O wait, steal included) and in all. False when
// the file cannot be read.
inline bool read_cpu_seconds(double& busy, double& total) {
    std::FILE* file = std::fopen("/proc/stat", "r");
    if (!file) return false;
    static const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    busy = total = 0.0;
    bool any = false;
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "cpu", 3) != 0) break;  // the CPU lines come first
        int cpu = -1;
        unsigned long long v[8] = {};
        const int read = std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu,
                                     &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
        if (read < 5 || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &affinity_mask()))
            continue;  // the all-CPU line, or a CPU the process may not use
        double all = 0.0;
        for (unsigned long long x : v) all += static_cast<double>(x);
        const double idle = static_cast<double>(v[3] + v[4]);
        busy += (all - idle) * tick;
        total += all * tick;
        any = true;
    }
    std::fclose(file);
    return any;
}

inline double process_cpu_seconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Whole CPUs of `cpus` left free over `wall` seconds in which the CPUs were
// busy for `busy` CPU-seconds, `own` of them this process's: at least 1.
inline int free_cpus_over(double busy, double own, double wall, int cpus) {
    const double others = wall > 0.0 ? (busy - own) / wall : 0.0;
    const int free = static_cast<int>(static_cast<double>(cpus) - others + 0.5);
    return free < 1 ? 1 : (free > cpus ? cpus : free);
}

// A first guess before any interval has been measured: the CPUs not taken
// by the runnable threads of the whole machine that /proc/loadavg counts, the
// calling one left out; 0 when unknown.
inline int free_cpus_now(int cpus) {
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (!file) return 0;
    double load1 = 0, load5 = 0, load15 = 0;
    int running = 0, threads = 0;
    const int read = std::fscanf(file, "%lf %lf %lf %d/%d", &load1, &load5, &load15, &running,
                                 &threads);
    std::fclose(file);
    if (read != 5 || running < 1) return 0;
    const int free = cpus - (running - 1);
    return free < 1 ? 1 : (free > cpus ? cpus : free);
}

inline long long steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// CPUs left free by other processes over the last sampling interval, rounded
// to whole CPUs and at least 1 (before the first interval, the guess of
// free_cpus_now; 0 when that is unknown).
// `cpus` is the size of the affinity mask. The process's own CPU time is
// taken out of the busy time, so that its threads (spinning ones included)
// never count as load.
class FreeCpus {
public:
    int get(int cpus) {
        const long long now = steady_ms();
        if (now >= next_ms_.load(std::memory_order_relaxed)) {
            std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
            if (lock.owns_lock() && now >= next_ms_.load(std::memory_order_relaxed)) sample(now, cpus);
        }
        return free_.load(std::memory_order_relaxed);
    }

private:
    void sample(long long now, int cpus) {
        double busy = 0.0, total = 0.0;
        if (!read_cpu_seconds(busy, total)) {
            next_ms_.store(now + 1000 * kLoadSampleMs, std::memory_order_relaxed);
            return;
        }
        const double own = process_cpu_seconds();
        // After a pause of the process's parallel work the interval spans the
        // pause, and its average tells what other processes did then rather
        // than now (a burst of theirs that has ended would keep this one from
        // using idle cores): such an interval starts afresh, as the first one.
        const bool fresh = !have_last_ || now - last_ms_ > kStaleSampleMs;
        if (fresh) {
            free_.store(free_cpus_now(cpus), std::memory_order_relaxed);
        } else {
            const double wall = 1e-3 * static_cast<double>(now - last_ms_);
            free_.store(free_cpus_over(busy - last_busy_, own - last_own_, wall, cpus),
                        std::memory_order_relaxed);
        }
        // The first interval is short, so that a request on a loaded machine
        // soon stops using a team it cannot fill.
        next_ms_.store(now + (fresh ? kLoadSampleMs / 5 : kLoadSampleMs), std::memory_order_relaxed);
        have_last_ = true;
        last_ms_ = now;
        last_busy_ = busy;
        last_own_ = own;
    }

    std::mutex mutex_;
    std::atomic<long long> next_ms_{0};
    std::atomic<int> free_{0};
    bool have_last_ = false;
    long long last_ms_ = 0;
    double last_busy_ = 0.0, last_own_ = 0.0;
};

inline FreeCpus& free_cpus() {
    static FreeCpus instance;
    return instance;
}

// Whether OMP_WAIT_POLICY asked for passive waiting when first asked.
inline bool passive_wait_in_environment() {
    static const bool passive = [] {
        const char* value = std::getenv("OMP_WAIT_POLICY");
        return value && strcasecmp(value, "passive") == 0;
    }();
    return passive;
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

// The CPUs in the process's affinity mask when first asked, at least 1.
inline int affinity_cpus() {
    static const int cpus = [] {
        const int count = CPU_COUNT(&detail::affinity_mask());
        return count > 0 ? count : 1;
    }();
    return cpus;
}

// The team of every parallel region, and whether loops below the serial
// limit share it (small_loops_share).
struct Team {
    int size = 1;
    bool small_loops = false;
};

// The team size for an OpenMP maximum of `wanted` threads on `cpus` CPUs of
// which other processes leave `free` free (0: not known): `wanted`, capped at
// `cpus` and at `free`, at least 1.
inline int team_for(int wanted, int cpus, int free) {
    int team = wanted < 1 ? 1 : (wanted > cpus ? cpus : wanted);
    if (free > 0 && free < team) team = free;
    return team;
}

// The team of the process's OpenMP maximum on affinity_cpus() with the free
// CPUs of the last sampling interval.
inline Team current_team() {
    const int cpus = affinity_cpus();
    const int wanted = omp_get_max_threads();
    Team team;
    if (wanted < 2 || cpus < 2) return team;
    const int free = detail::free_cpus().get(cpus);
    team.size = team_for(wanted, cpus, free);
    team.small_loops =
        small_loops_share(team.size, free, cpus, detail::passive_wait_in_environment());
    return team;
}

inline int team_size() { return current_team().size; }

// Threads of a loop of `iterations` iterations: 1 up to the serial limit,
// team_size() above; above kIdleSerialIterations, also the team when its
// cores are free.
inline int loop_threads(std::size_t iterations) {
    const std::size_t limit = g_serial_iterations.load(std::memory_order_relaxed);
    if (iterations <= limit &&
        iterations <= g_idle_serial_iterations.load(std::memory_order_relaxed))
        return 1;
    const Team team = current_team();
    return iterations > limit || team.small_loops ? team.size : 1;
}

// loop_threads() for a loop whose caller asked for at most `requested`
// threads: one thread for a request below 2.
inline int loop_threads(std::size_t iterations, std::size_t requested) {
    if (requested < 2) return 1;
    const int threads = loop_threads(iterations);
    return requested < static_cast<std::size_t>(threads) ? static_cast<int>(requested) : threads;
}

}  // namespace Tavro3::threading
