// The library's team threads and the hand-over of callers' work to them.
#include "Core/QuantumMachine/TeamDispatch.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "Core/QuantumMachine/ForkedChild.h"
#include "Core/QuantumMachine/TeamThreads.h"
#include "Core/QuantumMachine/ThreadPolicy.h"
#include "Core/QuantumMachine/ThreadStart.h"

namespace Tavro3::threading {

namespace {

// A team thread's stack when the system's default is smaller: what a
// process's main thread usually has, on which the work ran before.
constexpr std::size_t kTeamThreadStack = std::size_t(8) << 20;

// How long the OpenMP runtime's threads go on spinning after a region before
// they sleep: measured up to about 5 ms after a 16-qubit gradient request.
constexpr std::chrono::milliseconds kTeamSpin{5};

// How long a caller with a check sleeps at most between two checks. A signal
// handled on the caller's thread wakes it at once; this only bounds the wait
// for a signal handled on another thread, or just before the caller slept.
std::atomic<long long> g_caller_check_interval_ms{kCallerCheckIntervalMs};

// One caller's work while a team thread runs it.
struct Job {
    const std::function<void()>* work = nullptr;
    CancellationCheck check = nullptr;
    int max_threads = 1;
    threading::Claim* claim = nullptr;  // the caller's call, which the team thread adopts
    std::atomic<bool> stop{false};  // the caller's check has said stop
    std::exception_ptr error;
    std::atomic<bool> ended{false};  // set before the team thread says so
    bool held_on_cpu = false;  // see Dispatcher::hold_on_this_cpu
};

// Writes one byte to `fd`, waiting while the kernel lacks room for it; false
// when it cannot (the socket is not ours).
bool send_byte(int fd) {
    const char byte = 1;
    for (;;) {
        const ssize_t sent = ::send(fd, &byte, 1, MSG_NOSIGNAL);
        if (sent == 1) return true;
        if (errno == ENOBUFS || errno == ENOMEM || errno == EAGAIN)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else if (errno != EINTR)
            return false;
    }
}

// Reads one byte from `fd`, waiting for it; false when it cannot.
bool receive_byte(int fd) {
    char byte = 0;
    for (;;) {
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got == 1) return true;
        if (got == 0 || errno != EINTR) return false;
    }
}

// Waits until `fd` has a byte to read (1), `timeout_ms` has passed (0) or a
// signal handler has run on this thread (-1).
int wait_for_byte(int fd, long long timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(timeout_ms, 1 << 30)));
    return ready > 0 ? 1 : (ready == 0 ? 0 : -1);
}

thread_local bool t_team_thread = false;
thread_local const std::atomic<bool>* t_stop = nullptr;

bool caller_asked_to_stop() {
    return t_stop != nullptr && t_stop->load(std::memory_order_relaxed);
}

// Runs `work` on the calling thread, stoppable by `check` as on a team
// thread: the check is asked at once, before the work starts, as a caller
// waiting for a team thread asks it. A stop already said then ends the call
// with Cancelled even when the work itself never asks.
void run_here(const std::function<void()>& work, CancellationCheck check) {
    if (!check) {
        work();
        return;
    }
    CancellationScope scope(check);
    check_cancelled();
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
    AdoptedClaim adopted(job.claim);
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

    // What hand() returns when no team thread could be started or none is
    // free for a caller that does not wait, and when the caller's check said
    // stop while it waited for one.
    static constexpr int kNotStarted = -1;
    static constexpr int kStopped = -2;

    // Hands `job` to the first team thread without work, waiting for one when
    // every one has work and `wait` is true: its slot, or kNotStarted /
    // kStopped. With a `check`, the wait asks it at least every caller check
    // interval, without the mutex: it may run signal handlers that call the
    // library.
    int hand(Job& job, CancellationCheck check, bool wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            for (int s = 0; s < count_; ++s) {
                Slot& slot = slots_[s];
                if (slot.job) continue;
                if (!slot.running && !start(s)) return kNotStarted;
                slot.job = &job;
                job.held_on_cpu = hold_on_this_cpu(slot);
                lock.unlock();
                if (send_byte(slot.channel[0])) return s;
                lock.lock();
                slot.job = nullptr;
                free_.notify_one();
                return kNotStarted;
            }
            if (!wait) return kNotStarted;
            if (!check) {
                free_.wait(lock);
                continue;
            }
            const std::chrono::milliseconds interval{
                g_caller_check_interval_ms.load(std::memory_order_relaxed)};
            if (free_.wait_for(lock, interval) == std::cv_status::no_timeout) continue;
            lock.unlock();
            const bool stop = check();
            lock.lock();
            if (stop) return kStopped;
        }
    }

    // Waits until the job handed to `s` has ended, and frees the slot. With a
    // `check`, asks it at once, then after every signal handled on this
    // thread (Ctrl-C interrupts the wait) and at least every caller check
    // interval, until it says stop. The caller does not wake otherwise: while
    // the team holds every CPU, each wake-up takes a core from it and can
    // cost the job more than a whole region.
    void wait(int s, CancellationCheck check) {
        Slot& slot = slots_[s];
        Job& job = *slot.job;
        const int fd = slot.channel[0];
        while (check) {
            if (check()) {
                job.stop.store(true, std::memory_order_relaxed);
                break;
            }
            if (wait_for_byte(fd, g_caller_check_interval_ms.load(std::memory_order_relaxed)) > 0)
                break;
        }
        if (!receive_byte(fd)) std::terminate();  // a socket of our own
        job.ended.load(std::memory_order_acquire);  // what the job wrote is seen from here
        std::lock_guard<std::mutex> lock(mutex_);
        slot.job = nullptr;
        slot.given_back = std::chrono::steady_clock::now();
        free_.notify_one();
    }

private:
    // A team thread and the channel between it and its callers. A caller
    // wakes the thread with a byte on its end and the thread says that the
    // job has ended with a byte on the other: the kernel wakes a thread that
    // reads a socket on the CPU the writer is about to leave, unless another
    // is idle, so the caller and the team thread take turns on one CPU, and
    // the team's OpenMP threads keep theirs from call to call. Woken through
    // a futex, the team thread and the caller were often placed beside a
    // spinning OpenMP thread of the team, and two threads then shared a CPU
    // for milliseconds while another stayed idle: a 14-qubit gradient request
    // right after a NumPy matrix product took 5.0 ms instead of 3.4.
    struct Slot {
        bool running = false;  // its thread has been started and has not ended
        Job* job = nullptr;  // handed, and not yet given back by its caller
        int channel[2] = {-1, -1};  // the callers' end and the thread's
        pid_t thread_id = 0;  // once its thread has started
        cpu_set_t cpus;       // the CPUs its thread may run on
        std::chrono::steady_clock::time_point given_back{};  // its last job
    };

    // Lets the thread of `slot` run only on the calling thread's CPU until it
    // has woken (release_from_held_cpu), when its team has had no work for
    // kTeamSpin and that CPU is one of its own; under the mutex. The team's
    // OpenMP threads then sleep on their own CPUs, and the caller's is the
    // one sure to be free once the caller sleeps: woken elsewhere, the team
    // thread took an OpenMP thread's CPU and sent it looking for another (a
    // 14-qubit gradient request right after a NumPy matrix product took 3.2
    // ms instead of 2.9, and one in ten took 5.5). Sooner, those threads may
    // still spin, one of them perhaps beside the caller: a team thread held
    // there shared its CPU with it (16-qubit expval_hamiltonian calls in a
    // row took 40 ms in one call of ten instead of 3).
    static bool hold_on_this_cpu(const Slot& slot) {
        if (slot.thread_id == 0 ||
            std::chrono::steady_clock::now() - slot.given_back < kTeamSpin)
            return false;
        const int cpu = sched_getcpu();
        if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &slot.cpus)) return false;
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

    // Starts the thread of `slot`, under the mutex, where its address space
    // fits beside the other calls' claims (its caller's counted it when it
    // sized its team). It blocks the signals that other threads should
    // handle (Ctrl-C reaches the caller's thread), as do the OpenMP threads
    // it starts; faults still reach it.
    bool start(int slot) {
        int* channel = slots_[slot].channel;
        if (channel[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
            channel[0] = channel[1] = -1;
            return false;
        }
        ThreadOptions options;
        options.min_stack = kTeamThreadStack;
        options.block_signals = true;
        options.detached = true;
        options.in_callers_claim = true;
        options.name = "tavro3-team";
        if (start_threads(1, [this, slot](int) { serve(slot); }, options).count() < 1) return false;
        slots_[slot].running = true;
        return true;
    }

    // The loop of the team thread of `s`. The first one never ends; the others
    // end after kTeamThreadIdleMs without work, and their OpenMP pools with them.
    void serve(int s) {
        t_team_thread = true;
        // A member from the start, as it will be once it opens a team: the
        // memory checks of the work it runs count it among the threads that
        // run (ThreadStartMemory.h), not as one still to start.
        detail::team_threads().join();
        Slot& slot = slots_[s];
        const int fd = slot.channel[1];
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (sched_getaffinity(0, sizeof slot.cpus, &slot.cpus) == 0)
                slot.thread_id = detail::this_thread_id();
        }
        for (;;) {
            if (s != 0) {
                const int ready = wait_for_byte(fd, kTeamThreadIdleMs);
                if (ready < 0) continue;
                if (ready == 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (slot.job) continue;  // handed or not yet given back
                    slot.running = false;
                    slot.thread_id = 0;
                    return;
                }
            }
            if (!receive_byte(fd)) std::terminate();
            Job* job = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                job = slot.job;
            }
            if (job->held_on_cpu) release_from_held_cpu(slot.cpus);
            run_job(*job);
            job->ended.store(true, std::memory_order_release);
            if (!send_byte(fd)) std::terminate();
        }
    }

    const int count_;
    std::mutex mutex_;
    std::condition_variable free_;  // a team thread has no work
    const std::unique_ptr<Slot[]> slots_;
};

// Never destroyed: team threads may still wait for work while the process ends.
// Every child forked once it exists is marked, and runs its calls on its own
// thread: the child never takes the dispatcher's mutex, which a thread of
// the parent may have held at the fork, nor waits for a team thread it does
// not have.
//
// Made on first use, not as the library loads: it starts threads, and a
// process that never hands work over starts none. The mark comes before the
// making's guard is taken, so a child forked while a thread makes it is
// marked, and never reaches that guard.
Dispatcher& dispatcher() {
    detail::mark_children_of_forks();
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

void run_on_team_thread(const std::function<void()>& work, CancellationCheck check, int qubits,
                        bool wait_for_team) {
    const int max_threads = omp_get_max_threads();
    if (t_team_thread || detail::in_forked_child() || max_threads < 2 || affinity_cpus() < 2 ||
        omp_in_parallel()) {
        run_here(work, check);
        return;
    }
    // A team of one (the room of an address-space limit held no more) runs
    // on the calling thread, which starts no thread.
    const int wanted = wanted_threads();
    if (wanted < 2) {
        OneThreadScope one;
        run_here(work, check);
        return;
    }
    if (qubits >= 0) {
        const int cpus = affinity_cpus();
        // The free CPUs only matter for states up to the serial limit.
        const bool small = qubits < 63 && (std::uint64_t(1) << qubits) <=
                                              g_serial_iterations.load(std::memory_order_relaxed);
        const int free = small ? detail::free_cpus().get(cpus, detail::steady_ms()) : 0;
        if (stays_on_caller(qubits, wanted, cpus, free,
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
    job.claim = detail::claim_of_this_thread();
    Dispatcher& d = dispatcher();
    const int slot = d.hand(job, check, wait_for_team);
    if (slot == Dispatcher::kStopped) throw Cancelled{};
    if (slot < 0) {
        run_here(work, check);
        return;
    }
    d.wait(slot, check);
    if (job.stop.load(std::memory_order_relaxed)) throw Cancelled{};
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace Tavro3::threading
