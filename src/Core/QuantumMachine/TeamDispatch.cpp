// The library's team threads and the hand-over of callers' work to them.
#include "Core/QuantumMachine/TeamDispatch.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <omp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "Core/QuantumMachine/ForkedChild.h"
#include "Core/QuantumMachine/TeamThreads.h"
#include "Core/QuantumMachine/ThreadPolicy.h"

namespace Tavro3::threading {

namespace {

// A team thread's stack when the system's default is smaller: what a
// process's main thread usually has, on which the work ran before.
constexpr std::size_t kTeamThreadStack = std::size_t(8) << 20;

// How long a caller with a check sleeps at most between two checks. A signal
// handled on the caller's thread wakes it at once; this only bounds the wait
// for a signal handled on another thread, or just before the caller slept.
std::atomic<long long> g_caller_check_interval_ms{kCallerCheckIntervalMs};

// One caller's work while a team thread runs it. The team thread posts
// `ended` once it has done with the job and never touches it afterwards.
struct Job {
    Job() { sem_init(&ended, 0, 0); }
    ~Job() { sem_destroy(&ended); }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    const std::function<void()>* work = nullptr;
    CancellationCheck check = nullptr;
    int max_threads = 1;
    std::atomic<bool> stop{false};  // the caller's check has said stop
    std::exception_ptr error;
    bool held_on_cpu = false;  // see Dispatcher::hold_on_last_cpu
    sem_t ended;
};

// Sleeps until `job` has ended or `interval` has passed or a signal handler
// has run on this thread; true once the job has ended.
bool sleep_until_ended(Job& job, std::chrono::milliseconds interval) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    const long long ns = until.tv_nsec + (interval.count() % 1000) * 1000000LL;
    until.tv_sec += static_cast<time_t>(interval.count() / 1000 + ns / 1000000000LL);
    until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return sem_clockwait(&job.ended, CLOCK_MONOTONIC, &until) == 0;
}

void wait_until_ended(Job& job) {
    while (sem_wait(&job.ended) != 0) {
        // EINTR: a signal handler ran on this thread; the job still runs.
    }
}

thread_local bool t_team_thread = false;
thread_local const std::atomic<bool>* t_stop = nullptr;

bool caller_asked_to_stop() {
    return t_stop != nullptr && t_stop->load(std::memory_order_relaxed);
}

void run_here(const std::function<void()>& work, CancellationCheck check) {
    if (!check) {
        work();
        return;
    }
    CancellationScope scope(check);
    work();
}

// Sets the calling thread's OpenMP maximum to one thread for its lifetime.
class OneThreadScope {
public:
    OneThreadScope() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~OneThreadScope() { omp_set_num_threads(saved_); }
    OneThreadScope(const OneThreadScope&) = delete;
    OneThreadScope& operator=(const OneThreadScope&) = delete;

private:
    int saved_;
};

// Runs `job` on the calling team thread with the caller's OpenMP maximum.
void run_job(Job& job) {
    if (omp_get_max_threads() != job.max_threads) omp_set_num_threads(job.max_threads);
    t_stop = &job.stop;
    try {
        run_here(*job.work, job.check ? &caller_asked_to_stop : nullptr);
    } catch (...) {
        job.error = std::current_exception();
    }
    t_stop = nullptr;
}

class Dispatcher {
public:
    explicit Dispatcher(int count) : count_(count), slots_(new Slot[count]) {}

    // Hands `job` to the first team thread without work, waiting for one when
    // every one has work; false when no thread could be started.
    bool hand(Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            for (int s = 0; s < count_; ++s) {
                Slot& slot = slots_[s];
                if (slot.job) continue;
                if (!slot.running && !start(s)) return false;
                slot.job = &job;
                job.held_on_cpu = hold_on_last_cpu(s);
                slot.wake.notify_one();
                return true;
            }
            free_.wait(lock);
        }
    }

    // Waits until `job` has ended. With a `check`, asks it at once, then after
    // every signal handled on this thread (Ctrl-C interrupts the sleep) and at
    // least every caller check interval, until it says stop. The caller does
    // not wake otherwise: while the team holds every CPU, each wake-up takes
    // a core from it and can cost the job more than a whole region.
    static void wait(Job& job, CancellationCheck check) {
        if (check) {
            for (;;) {
                if (check()) {
                    job.stop.store(true, std::memory_order_relaxed);
                    break;
                }
                const std::chrono::milliseconds interval(
                    g_caller_check_interval_ms.load(std::memory_order_relaxed));
                if (sleep_until_ended(job, interval)) return;
            }
        }
        wait_until_ended(job);
    }

private:
    struct Slot {
        bool running = false;  // its thread has been started and has not ended
        Job* job = nullptr;  // handed, running or ended but not yet given back
        std::condition_variable wake;
        pid_t thread_id = 0;  // once its thread waits for work
        cpu_set_t cpus;       // the CPUs its thread may run on
        int last_cpu = -1;    // where its thread ended its last job
    };

    // Lets the thread of `slot`, which waits for work, run only on the CPU
    // it ended its last job on until it has woken (release_from_held_cpu),
    // unless another team thread with work ended there; under the mutex. Its
    // team's OpenMP threads keep their CPUs between calls, and the team thread
    // takes up its own again. Woken without it, the team thread often started
    // on a CPU that an OpenMP thread of its team had used: the team's threads
    // moved from call to call, and two of them shared a CPU for milliseconds
    // while another stayed idle (a 14-qubit gradient request right after a
    // NumPy matrix product took 5.0 ms instead of 3.4). Held on the caller's
    // CPU instead, it shared that CPU with a spinning OpenMP thread whenever
    // the caller had woken beside one (16-qubit expval_hamiltonian calls in a
    // row: 40 ms in one call of ten, instead of 3).
    bool hold_on_last_cpu(int s) const {
        const Slot& slot = slots_[s];
        const int cpu = slot.last_cpu;
        if (slot.thread_id == 0 || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &slot.cpus))
            return false;
        for (int other = 0; other < count_; ++other)
            if (other != s && slots_[other].job && slots_[other].last_cpu == cpu) return false;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(slot.thread_id, sizeof one, &one) == 0;
    }

    // Gives the calling team thread its own CPUs back; every CPU when those
    // are no longer allowed (the kernel keeps the ones the process may use).
    static void release_from_held_cpu(const cpu_set_t& cpus) {
        if (sched_setaffinity(0, sizeof cpus, &cpus) == 0) return;
        cpu_set_t all;
        CPU_ZERO(&all);
        for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &all);
        sched_setaffinity(0, sizeof all, &all);
    }

    struct Start {
        Dispatcher* dispatcher;
        int slot;
    };

    static void* entry(void* arg) {
        const std::unique_ptr<Start> start(static_cast<Start*>(arg));
        pthread_setname_np(pthread_self(), "tavro3-team");
        start->dispatcher->serve(start->slot);
        return nullptr;
    }

    // Starts the thread of `slot`, under the mutex. It blocks the signals
    // that other threads should handle (Ctrl-C reaches the caller's thread),
    // as do the OpenMP threads it starts; faults still reach it.
    bool start(int slot) {
        detail::mark_children_of_forks();
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        std::size_t stack = 0;
        if (pthread_attr_getstacksize(&attr, &stack) != 0 || stack < kTeamThreadStack)
            pthread_attr_setstacksize(&attr, kTeamThreadStack);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        sigset_t blocked, previous;
        sigfillset(&blocked);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
            sigdelset(&blocked, fault);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous);
        auto* arg = new Start{this, slot};
        pthread_t thread;
        const int created = pthread_create(&thread, &attr, &Dispatcher::entry, arg);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        pthread_attr_destroy(&attr);
        if (created != 0) {
            delete arg;
            return false;
        }
        slots_[slot].running = true;
        return true;
    }

    // The loop of the team thread of `s`. The first one never ends; the others
    // end after kTeamThreadIdleMs without work, and their OpenMP pools with them.
    void serve(int s) {
        t_team_thread = true;
        Slot& slot = slots_[s];
        std::unique_lock<std::mutex> lock(mutex_);
        if (sched_getaffinity(0, sizeof slot.cpus, &slot.cpus) == 0)
            slot.thread_id = detail::this_thread_id();
        const auto has_job = [&] { return slot.job != nullptr; };
        for (;;) {
            if (s == 0) {
                slot.wake.wait(lock, has_job);
            } else if (!slot.wake.wait_for(lock, std::chrono::milliseconds(kTeamThreadIdleMs),
                                           has_job)) {
                slot.running = false;
                slot.thread_id = 0;
                slot.last_cpu = -1;
                return;
            }
            Job& job = *slot.job;
            lock.unlock();
            if (job.held_on_cpu) release_from_held_cpu(slot.cpus);
            run_job(job);
            const int cpu = sched_getcpu();
            lock.lock();
            slot.last_cpu = cpu;
            slot.job = nullptr;
            free_.notify_one();
            sem_post(&job.ended);
        }
    }

    const int count_;
    std::mutex mutex_;
    std::condition_variable free_;  // a team thread has no work
    const std::unique_ptr<Slot[]> slots_;
};

// Never destroyed: team threads may still wait for work while the process ends.
Dispatcher& dispatcher() {
    static Dispatcher* const instance = new Dispatcher(affinity_cpus());
    return *instance;
}

}  // namespace

namespace internal {
void set_caller_check_interval_for_testing(long long ms) {
    g_caller_check_interval_ms.store(ms > 0 ? ms : kCallerCheckIntervalMs,
                                     std::memory_order_relaxed);
}
}  // namespace internal

bool stays_on_caller(int qubits, int wanted, int cpus, int free, bool passive) {
    if (qubits < 0 || qubits >= 63) return false;
    if (wanted < 2 || cpus < 2) return true;
    const std::uint64_t amplitudes = std::uint64_t(1) << qubits;
    if (amplitudes <= g_idle_serial_iterations.load(std::memory_order_relaxed)) return true;
    if (amplitudes > g_serial_iterations.load(std::memory_order_relaxed) || free < 1) return false;
    return !decide_team(wanted, cpus, free, {}, passive).small_loops;
}

void run_on_team_thread(const std::function<void()>& work, CancellationCheck check, int qubits) {
    const int max_threads = omp_get_max_threads();
    if (t_team_thread || detail::in_forked_child() || max_threads < 2 || affinity_cpus() < 2 ||
        omp_in_parallel()) {
        run_here(work, check);
        return;
    }
    if (qubits >= 0) {
        const int cpus = affinity_cpus();
        // The free CPUs only matter for states up to the serial limit.
        const bool small = qubits < 63 && (std::uint64_t(1) << qubits) <=
                                              g_serial_iterations.load(std::memory_order_relaxed);
        const int free = small ? detail::free_cpus().get(cpus, detail::steady_ms()) : 0;
        if (stays_on_caller(qubits, max_threads, cpus, free,
                            detail::passive_wait_in_environment())) {
            OneThreadScope one;
            run_here(work, check);
            return;
        }
    }
    Job job;
    job.work = &work;
    job.check = check;
    job.max_threads = max_threads;
    Dispatcher& d = dispatcher();
    if (!d.hand(job)) {
        run_here(work, check);
        return;
    }
    Dispatcher::wait(job, check);
    if (job.stop.load(std::memory_order_relaxed)) throw Cancelled{};
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace Tavro3::threading
