#pragma once
// The CPUs that work other than the library's own teams leaves free, measured
// from the kernel's CPU accounting at most every kLoadSampleMs milliseconds.
//
// What counts as load is everything that runs on the process's CPUs except
// the threads of the library's teams (TeamThreads.h): other processes, and in
// this process a BLAS library's workers (which spin for a while after each
// call), another OpenMP runtime's pool, or a Python thread doing other work.
// Taking the whole process's CPU time out of the busy time, as a process clock
// alone would, hid these: the team then outnumbered the free cores and every
// barrier waited for a member that had lost its core (a gradient request
// between two 600x600 matrix products took 100 ms instead of 6).
//
// Other processes count by their share of the interval's busy time, and by
// no less than the threads of theirs that run at this reading or the last
// (the machine's runnable threads less this process's). Their average alone
// read low when they run teams of their own between serial stretches: four
// processes each computing 16-qubit gradients saw the others at about five
// CPUs on average, each took a team of three, and the teams together
// outnumbered the cores (a request took 1.4 to 1.6 times its one-thread
// time). The runnable count covers the whole machine, so it is used only when
// the process may run on every CPU, and only once the average shows other
// processes busy.
//
// Threads of this process count by what they do at the reading: those the
// kernel shows runnable then, the library's and the calling thread left out.
// Their average over the interval would keep counting work that has ended: a
// gradient request right after another library's parallel call (whose
// threads then sleep) ran on one thread for the next interval, several times
// slower than on the whole team.
//
// Such threads may stop at any moment: a BLAS library's workers spin for about
// 0.1 s after each call and then sleep. While some of them run, they are looked
// at again every kBusyThreadsRecheckMs milliseconds (their states alone, the
// other processes' share kept from the last interval), so that a request that
// outlasts their spinning gets the cores back within milliseconds rather than
// at the next full sample.
//
// The decision is a function of readings (decide_free_cpus), so that it can
// be checked with readings made up for the purpose; read_load() takes them
// from the system.
//
// Header-only, like the policy that uses it.
#include <dirent.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Core/QuantumMachine/FirstReading.h"
#include "Core/QuantumMachine/PlaceBinding.h"
#include "Core/QuantumMachine/ProcessLocks.h"
#include "Core/QuantumMachine/TeamThreads.h"

namespace Tavro3::threading {

// How often the free CPUs are measured again.
constexpr long kLoadSampleMs = 50;

// An interval longer than this since the last measurement is not averaged.
constexpr long kStaleSampleMs = 2 * kLoadSampleMs;

// How often the threads of this process are looked at again while some of
// them run.
constexpr long kBusyThreadsRecheckMs = kLoadSampleMs / 5;

namespace detail {

// Adds the CPUs of the OpenMP runtime's places to `set`. The runtime builds
// its places from the process's affinity mask when it starts (so they hold
// no CPU that taskset or a cgroup took away), and under OMP_PROC_BIND it then
// binds the initial thread to the first place: the threads that descend from
// it show that place alone in their masks, not the CPUs of the process.
inline void add_place_cpus(cpu_set_t& set) {
    for (const cpu_set_t& place : place_cpu_sets()) CPU_OR(&set, &set, &place);
}

// The CPUs the process may run on when first asked: the calling thread's
// mask and the runtime's places.
inline const cpu_set_t& affinity_mask() {
    static FirstReading<cpu_set_t> mask;
    return mask.get([] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) {
            CPU_ZERO(&set);
            for (int c = 0; c < omp_get_num_procs() && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
        }
        add_place_cpus(set);
        return set;
    });
}

// Busy CPU time of the CPUs in the affinity mask from /proc/stat, in seconds
// (everything but idle and I/O wait, steal included). False when the file
// cannot be read.
inline bool read_cpu_seconds(double& busy) {
    std::FILE* file = std::fopen("/proc/stat", "r");
    if (!file) return false;
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    busy = 0.0;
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
        any = true;
    }
    std::fclose(file);
    return any;
}

// The threads of the whole machine that /proc/loadavg counts as runnable
// (the calling one included); 0 when unknown.
inline int read_runnable_threads() {
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (!file) return 0;
    double load1 = 0, load5 = 0, load15 = 0;
    int running = 0, threads = 0;
    const int read = std::fscanf(file, "%lf %lf %lf %d/%d", &load1, &load5, &load15, &running,
                                 &threads);
    std::fclose(file);
    return read == 5 && running > 0 ? running : 0;
}

// Whole CPUs of `cpus` left free over `wall` seconds in which the CPUs were
// busy for `busy` CPU-seconds, `own` of them the library's teams': at least 1.
inline int free_cpus_over(double busy, double own, double wall, int cpus) {
    const double others = wall > 0.0 ? (busy - own) / wall : 0.0;
    const int free = static_cast<int>(static_cast<double>(cpus) - others + 0.5);
    return free < 1 ? 1 : (free > cpus ? cpus : free);
}

// The CPUs of `cpus` not taken by `runnable` runnable threads, the calling one
// left out: at least 1; 0 when the count is unknown.
inline int free_cpus_now(int runnable, int cpus) {
    if (runnable < 1) return 0;
    const int free = cpus - (runnable - 1);
    return free < 1 ? 1 : (free > cpus ? cpus : free);
}

// Runnable threads of this process at a reading.
struct ProcessThreads {
    int others = 0;  // other than the library's team threads and the reader
    int all = 0;     // every one, the reader included
};

// Reads the states of this process's threads from /proc/self/task; false
// when it cannot be read.
inline bool read_threads_of_process(ProcessThreads& threads) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return false;
    const pid_t self = this_thread_id();
    threads = ProcessThreads{0, 1};
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid <= 0 || tid == self) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
        std::FILE* file = std::fopen(path, "r");
        if (!file) continue;  // the thread has just ended
        char line[512];
        const bool read = std::fgets(line, sizeof line, file) != nullptr;
        std::fclose(file);
        if (!read) continue;
        // The state follows the command name, which may hold blanks and
        // parentheses: it is the first field after the last ')'.
        const char* close = std::strrchr(line, ')');
        if (!close || close[1] != ' ' || close[2] != 'R') continue;
        ++threads.all;
        if (!team_threads().has_thread_id(static_cast<pid_t>(tid))) ++threads.others;
    }
    closedir(dir);
    return true;
}

// Threads of this process that the kernel shows runnable now, other than the
// library's team threads and the calling thread; -1 when /proc/self/task
// cannot be read.
inline int read_busy_threads_of_process() {
    ProcessThreads threads;
    return read_threads_of_process(threads) ? threads.others : -1;
}

// Whether the process may run on every online CPU, so that the machine's
// runnable threads compete for its CPUs.
inline bool affinity_covers_machine() {
    static FirstReading<bool> covers;
    return covers.get([] {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 && CPU_COUNT(&affinity_mask()) >= online;
    });
}

inline long long steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace detail

// One sample of the machine's load.
struct LoadReading {
    long long ms = 0;      // when, on the steady clock
    double busy = 0.0;     // CPU-seconds the process's CPUs have been busy
    double library = 0.0;  // CPU-seconds of the library's team threads
    int runnable = 0;      // runnable threads of the machine (0: unknown)
    double process = 0.0;  // CPU-seconds of the whole process
    // Threads of this process runnable at the reading, the library's and the
    // reader left out (-1: unknown; the process's other threads then count by
    // their time over the interval).
    int process_busy = -1;
    // Every runnable thread of this process at the reading, the reader and the
    // library's included (-1: unknown); with `runnable`, what other processes
    // run at that moment.
    int process_running = -1;
};

// Threads of other processes runnable at `reading`; -1 when unknown.
inline int others_running(const LoadReading& reading) {
    if (reading.runnable < 1 || reading.process_running < 1) return -1;
    return std::max(0, reading.runnable - reading.process_running);
}

// The free CPUs until the next sample, and when that is due. `recheck` tells
// that threads of this process ran at the reading: the next look is at their
// states alone (recheck_free_cpus), with `left` the CPUs that other processes
// leave free.
struct LoadDecision {
    int free = 0;
    long long next_ms = 0;
    bool recheck = false;
    int left = 0;
};

// The free CPUs at `now` when the last full sample, taken at `sampled_ms`,
// found that other processes leave `last.left` CPUs free, and `process_busy`
// threads of this process (the library's and the reader left out) run now.
// While some run, they are looked at again after kBusyThreadsRecheckMs; once
// none does, the next full sample is due an interval after the last.
inline LoadDecision recheck_free_cpus(const LoadDecision& last, long long sampled_ms, long long now,
                                      int process_busy) {
    const int free = last.left - process_busy;
    LoadDecision d{free < 1 ? 1 : free, sampled_ms + kLoadSampleMs, false, last.left};
    if (process_busy > 0) {
        d.recheck = true;
        d.next_ms = std::min(d.next_ms, now + kBusyThreadsRecheckMs);
    }
    return d;
}

// The free CPUs of `cpus` after the reading `now`, the previous one being
// `last` (null before the first). Over an interval, the load is the busy time
// of other processes (the busy time less the process's), or the threads of
// theirs runnable at this reading or the last when there are more, and the
// threads of this process runnable at the reading, the library's left out; when those
// are not known, the busy time less the library's teams' time. After a pause
// longer than kStaleSampleMs the interval's average tells what others did during the
// pause rather than now (a burst of theirs that has ended would keep the
// library from idle cores): such a reading starts afresh, from the runnable
// threads, and the next one comes after a short interval, so that a request
// on a loaded machine soon stops using a team it cannot fill. While threads
// of this process run at the reading, the next look is at them alone, soon
// (recheck_free_cpus).
inline LoadDecision decide_free_cpus(const LoadReading* last, const LoadReading& now, int cpus) {
    if (!last || now.ms - last->ms > kStaleSampleMs)
        return {detail::free_cpus_now(now.runnable, cpus), now.ms + kLoadSampleMs / 5};
    const double wall = 1e-3 * static_cast<double>(now.ms - last->ms);
    if (now.process_busy < 0)
        return {detail::free_cpus_over(now.busy - last->busy, now.library - last->library, wall, cpus),
                now.ms + kLoadSampleMs};
    int left = detail::free_cpus_over(now.busy - last->busy, now.process - last->process, wall, cpus);
    // Only once their average shows them busy: on an idle machine a thread
    // that happens to run at the reading (a daemon's, a kernel worker's)
    // would cost the team a CPU, and small loops their team, for a whole
    // interval.
    // At this reading or the last, whichever shows more: one reading may fall
    // while their teams wait between regions.
    if (left < cpus && others_running(now) >= 0) {
        const int others = std::max(others_running(now), others_running(*last));
        left = std::max(1, std::min(left, cpus - others));
    }
    return recheck_free_cpus(LoadDecision{0, 0, false, left}, now.ms, now.ms, now.process_busy);
}

// Reads the machine's load at `now_ms`; false when /proc/stat cannot be read.
// `read_runnable` counts the machine's runnable threads (a test may give
// counts of its own).
inline bool read_load(long long now_ms, LoadReading& reading,
                      int (*read_runnable)() = &detail::read_runnable_threads) {
    double busy = 0.0;
    if (!detail::read_cpu_seconds(busy)) return false;
    reading.ms = now_ms;
    reading.busy = busy;
    reading.library = detail::team_threads().cpu_seconds();
    reading.runnable = read_runnable();
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0) {
        reading.process = detail::seconds_of(ts);
        detail::ProcessThreads threads;
        if (detail::read_threads_of_process(threads)) {
            reading.process_busy = threads.others;
            // The machine's count is read again after this process's threads:
            // one of them that stopped running in between (a team thread whose
            // spinning ended) would otherwise count as another process's. The
            // lower count errs towards the interval's average.
            const int after = read_runnable();
            if (after > 0 && after < reading.runnable) reading.runnable = after;
            if (detail::affinity_covers_machine()) reading.process_running = threads.all;
        }
    }
    return true;
}

namespace detail {

// read_load with the system's count of runnable threads.
inline bool read_system_load(long long now_ms, LoadReading& reading) {
    return read_load(now_ms, reading);
}

// The free CPUs of the last sample (0 when unknown), sampled again when due
// by whichever caller finds it due first.
class FreeCpus {
public:
    // The readings of the system (read_load, read_busy_threads_of_process),
    // or others made up for a test.
    using ReadLoad = bool (*)(long long now_ms, LoadReading& reading);
    using ReadBusyThreads = int (*)();
    FreeCpus() = default;
    FreeCpus(ReadLoad read_load, ReadBusyThreads read_busy)
        : read_load_(read_load), read_busy_(read_busy) {}

    // Takes the readings from `read_load` and `read_busy` from now on, afresh
    // at the next call: C++ tests make up the load with it.
    void use_readings(ReadLoad read_load = &read_system_load,
                      ReadBusyThreads read_busy = &read_busy_threads_of_process) {
        std::lock_guard<std::mutex> lock(mutex_);
        read_load_ = read_load;
        read_busy_ = read_busy;
        have_last_ = false;
        decision_ = LoadDecision{};
        next_ms_.store(0, std::memory_order_relaxed);
    }

    int get(int cpus, long long now) {
        if (now >= next_ms_.load(std::memory_order_relaxed)) {
            std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
            if (lock.owns_lock() && now >= next_ms_.load(std::memory_order_relaxed)) {
                if (decision_.recheck && now - last_.ms < kLoadSampleMs)
                    recheck(now);
                else
                    sample(now, cpus);
            }
        }
        return free_.load(std::memory_order_relaxed);
    }

private:
    friend FreeCpus& free_cpus();

    void sample(long long now, int cpus) {
        LoadReading reading;
        if (!read_load_(now, reading)) {
            next_ms_.store(now + 1000 * kLoadSampleMs, std::memory_order_relaxed);
            return;
        }
        publish(decide_free_cpus(have_last_ ? &last_ : nullptr, reading, cpus));
        last_ = reading;
        have_last_ = true;
    }

    void recheck(long long now) {
        const int busy = read_busy_();
        if (busy < 0) {
            decision_.recheck = false;
            next_ms_.store(last_.ms + kLoadSampleMs, std::memory_order_relaxed);
            return;
        }
        publish(recheck_free_cpus(decision_, last_.ms, now, busy));
    }

    void publish(const LoadDecision& d) {
        decision_ = d;
        free_.store(d.free, std::memory_order_relaxed);
        next_ms_.store(d.next_ms, std::memory_order_relaxed);
    }

    ReadLoad read_load_ = &read_system_load;
    ReadBusyThreads read_busy_ = &read_busy_threads_of_process;
    std::mutex mutex_;
    std::atomic<long long> next_ms_{0};
    std::atomic<int> free_{0};
    bool have_last_ = false;
    LoadReading last_;
    LoadDecision decision_;
};

// Never destroyed: a thread may still sample the load while the process
// exits. Its mutex is a process-wide lock (ProcessLocks.h), registered by
// every shared object that holds a copy of the estimate.
inline FreeCpus& free_cpus() {
    static FreeCpus* const instance = [] {
        FreeCpus* made = new FreeCpus;
        process_locks::register_mutex(process_locks::Rank::kFreeCpus, made->mutex_);
        return made;
    }();
    return *instance;
}

// Made as each shared object that holds a copy loads: a child forked while
// a thread was making it would wait for ever for the making to end.
[[maybe_unused]] inline FreeCpus& g_free_cpus_made_at_load = free_cpus();

}  // namespace detail
}  // namespace Tavro3::threading
