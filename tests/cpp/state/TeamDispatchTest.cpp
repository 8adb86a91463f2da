// The library's team threads: which thread runs a caller's work, what crosses
// back to the caller, and a forked child.
#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Core/QuantumMachine/TeamDispatch.h"
#include "Core/QuantumMachine/ThreadPolicy.h"
#include "support/AddressSpaceLimit.h"
#include "support/InChild.h"
#include "support/ProcessThreads.h"

namespace threading = Tavro3::threading;
namespace detail = Tavro3::threading::detail;

namespace {

// The threads that ran a job and the region of two threads it opened.
struct Ran {
    pid_t caller = 0;
    pid_t job = 0;
    std::set<pid_t> region;
};

Ran run_region_from_this_thread() {
    Ran ran;
    ran.caller = detail::this_thread_id();
    std::mutex m;
    threading::run_on_team_thread([&] {
        ran.job = detail::this_thread_id();
#pragma omp parallel num_threads(2)
        {
            const pid_t tid = detail::this_thread_id();
            std::lock_guard<std::mutex> lock(m);
            ran.region.insert(tid);
        }
    });
    return ran;
}

// Whether a call could open a team: more than one CPU, a maximum of more than
// one thread, and no binding that would put the team on a place of one CPU.
bool many_cpus() { return threading::affinity_cpus() >= 2 && threading::wanted_threads() >= 2; }

}  // namespace

// One caller at a time, from whichever thread: the same team thread and the
// same OpenMP threads, never a pool of the calling thread's own.
TEST(TeamDispatch, CallersOneAtATimeShareOneTeamThreadAndItsPool) {
    if (!many_cpus()) GTEST_SKIP() << "one CPU: the work stays on the calling thread";
    Ran first = run_region_from_this_thread();
    Ran second, third;
    std::thread([&] { second = run_region_from_this_thread(); }).join();
    std::thread([&] { third = run_region_from_this_thread(); }).join();
    for (const Ran* r : {&first, &second, &third}) {
        EXPECT_NE(r->job, r->caller);
        EXPECT_EQ(r->region.size(), 2u);
        EXPECT_EQ(r->region.count(r->caller), 0u);
    }
    EXPECT_EQ(second.job, first.job);
    EXPECT_EQ(third.job, first.job);
    EXPECT_EQ(second.region, first.region);
    EXPECT_EQ(third.region, first.region);
}

// Two callers at the same time run at the same time, on two team threads.
TEST(TeamDispatch, CallersAtTheSameTimeGetATeamThreadEach) {
    if (!many_cpus()) GTEST_SKIP() << "one CPU: the work stays on the calling thread";
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool met = true;
    std::vector<pid_t> jobs(2);
    auto call = [&](int i) {
        threading::run_on_team_thread([&] {
            jobs[i] = detail::this_thread_id();
            std::unique_lock<std::mutex> lock(m);
            ++arrived;
            cv.notify_all();
            // Generous: only a caller that never runs beside the other waits this long.
            if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == 2; }))
                met = false;
        });
    };
    // Twice: in between, the second team thread ends for want of work, and a
    // new one takes its place.
    for (int round = 0; round < 2; ++round) {
        arrived = 0;
        std::thread a(call, 0), b(call, 1);
        a.join();
        b.join();
        EXPECT_TRUE(met);
        EXPECT_NE(jobs[0], jobs[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * threading::kTeamThreadIdleMs));
    }
}

// While every team thread has work, a caller that must not wait runs its work
// itself, and the work of a caller that waits runs once a team thread is free.
TEST(TeamDispatch, ACallerThatMustNotWaitRunsItsWorkWhileEveryTeamThreadHasWork) {
    if (!many_cpus()) GTEST_SKIP() << "one CPU: the work stays on the calling thread";
    const int team_threads = threading::affinity_cpus();
    std::mutex m;
    std::condition_variable cv;
    int busy = 0;
    bool release = false;
    std::vector<std::thread> holders;
    for (int i = 0; i < team_threads; ++i)
        holders.emplace_back([&] {
            threading::run_on_team_thread([&] {
                std::unique_lock<std::mutex> lock(m);
                ++busy;
                cv.notify_all();
                // Generous: only a caller that waits for a team thread keeps
                // them this long.
                cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
            });
        });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                                [&] { return busy == team_threads; }));
    }
    pid_t waiter = 0, ran_on = 0;
    std::thread waiting([&] {
        waiter = detail::this_thread_id();
        threading::run_on_team_thread([&] { ran_on = detail::this_thread_id(); });
    });
    const pid_t caller = detail::this_thread_id();
    pid_t own = 0;
    threading::run_on_team_thread([&] { own = detail::this_thread_id(); }, nullptr, -1,
                                  /*wait_for_team=*/false);
    EXPECT_EQ(own, caller);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    for (std::thread& t : holders) t.join();
    waiting.join();
    EXPECT_NE(ran_on, 0);
    EXPECT_NE(ran_on, waiter);
}

// What the job throws reaches the caller; the caller's OpenMP maximum is the
// job's.
TEST(TeamDispatch, ExceptionsAndTheThreadMaximumCrossOver) {
    EXPECT_THROW(threading::run_on_team_thread([] { throw std::invalid_argument("bad"); }),
                 std::invalid_argument);
    // Values that are no default (the CPUs, OMP_NUM_THREADS), each in turn.
    std::thread([] {
        for (int wanted : {3, 5, 3}) {
            omp_set_num_threads(wanted);
            int seen = 0;
            threading::run_on_team_thread([&] { seen = omp_get_max_threads(); });
            EXPECT_EQ(seen, wanted);
        }
    }).join();
    // A maximum of one thread opens no team: the work stays on the caller.
    std::thread([] {
        omp_set_num_threads(1);
        pid_t job = 0;
        threading::run_on_team_thread([&] { job = detail::this_thread_id(); });
        EXPECT_EQ(job, detail::this_thread_id());
    }).join();
}

// A team thread may wait for a caller's work on the caller's CPU alone, but
// runs it on all of its own CPUs, whichever CPUs the caller may use.
TEST(TeamDispatch, TheJobRunsWithTheTeamThreadsOwnCpus) {
    if (!many_cpus()) GTEST_SKIP() << "one CPU: the work stays on the calling thread";
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    std::thread([&] {
        for (int pinned = 0; pinned < 2; ++pinned) {
            if (pinned) {  // a caller kept on one CPU
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(sched_getcpu(), &one);
                ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
            }
            for (int call = 0; call < 3; ++call) {
                // Calls after a rest, as the team thread is held for them.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                cpu_set_t inside;
                CPU_ZERO(&inside);
                threading::run_on_team_thread([&] { sched_getaffinity(0, sizeof inside, &inside); });
                EXPECT_TRUE(CPU_EQUAL(&inside, &own)) << "call " << call << ", pinned " << pinned;
            }
        }
    }).join();
}

namespace {
std::atomic<int> g_checks{0};
bool stop_at_second_check() { return g_checks.fetch_add(1) >= 1; }
bool never_stop() { return false; }

// Hands over a job of states of `qubits` qubits that asks check_cancelled()
// every `pause`, after `between` when given, for up to 60 s; true when the
// call threw Cancelled before the job reached its end.
bool stopped_before_the_end(Tavro3::CancellationCheck check, std::chrono::milliseconds pause,
                            const std::function<void()>& between = {}, int qubits = -1) {
    bool reached_end = false;
    try {
        threading::run_on_team_thread(
            [&] {
                using Clock = std::chrono::steady_clock;
                const auto until = Clock::now() + std::chrono::seconds(60);
                while (Clock::now() < until) {
                    Tavro3::check_cancelled();
                    if (between) between();
                    std::this_thread::sleep_for(pause);
                }
                reached_end = true;
            },
            check, qubits);
    } catch (const Tavro3::Cancelled&) {
        return !reached_end;
    }
    return false;
}
}  // namespace

// The caller's check stops the job at its next check_cancelled(), and a stop
// it says at once stops the call even when the job never looks: on a team
// thread (a state of unknown size, with more than one CPU) and on the calling
// thread (a state of 4 qubits, or one CPU) alike.
TEST(TeamDispatch, TheCallersCheckStopsTheJob) {
    for (int qubits : {-1, 4}) {
        SCOPED_TRACE(qubits);
        g_checks = 0;
        EXPECT_TRUE(stopped_before_the_end(&stop_at_second_check, std::chrono::milliseconds(1), {},
                                           qubits));

        g_checks = 1;  // the first check says stop; the job does not look
        EXPECT_THROW(threading::run_on_team_thread(
                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); },
                         &stop_at_second_check, qubits),
                     Tavro3::Cancelled);
        int value = 0;
        threading::run_on_team_thread([&] { value = 7; }, &never_stop, qubits);
        EXPECT_EQ(value, 7);
    }
}

namespace {
std::atomic<bool> g_signalled{false};
void note_signal(int) { g_signalled = true; }
bool stop_once_signalled() { return g_signalled.load(); }

// Keeps the waiting caller's longest sleep between checks at an hour.
struct HourBetweenChecks {
    HourBetweenChecks() { threading::internal::set_caller_check_interval_for_testing(3600000); }
    ~HourBetweenChecks() { threading::internal::set_caller_check_interval_for_testing(0); }
};
}  // namespace

// The waiting caller does not wake to ask its check while nothing happens:
// every wake-up takes a core from a team that holds them all.
TEST(TeamDispatch, TheWaitingCallerAsksOnceWhileNothingHappens) {
    if (!many_cpus()) GTEST_SKIP() << "one CPU: the work stays on the calling thread";
    HourBetweenChecks hour;
    g_checks = 0;
    threading::run_on_team_thread([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); },
                                  &stop_at_second_check);
    EXPECT_EQ(g_checks.load(), 1);
}

// A signal handled on the waiting caller's thread (Ctrl-C) wakes it to ask at
// once, however long it would otherwise sleep.
TEST(TeamDispatch, ASignalWakesTheWaitingCallerToAsk) {
    if (!many_cpus()) GTEST_SKIP() << "one CPU: the work stays on the calling thread";
    HourBetweenChecks hour;
    struct sigaction action {}, previous{};
    action.sa_handler = &note_signal;  // no SA_RESTART, as the interpreter installs its own
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    g_signalled = false;
    const pthread_t caller = pthread_self();
    // Again and again: one sent before the caller sleeps is handled, but
    // wakes nothing.
    EXPECT_TRUE(stopped_before_the_end(&stop_once_signalled, std::chrono::milliseconds(5),
                                       [&] { pthread_kill(caller, SIGUSR1); }))
        << "no signal woke the caller";
    sigaction(SIGUSR1, &previous, nullptr);
}

// A child forked after the library's team threads and teams have run computes
// on its calling thread, one thread per loop, and never waits for the threads
// it did not inherit.
TEST(TeamDispatch, AForkedChildRunsOnItsOwnThreadAlone) {
    if (!many_cpus()) GTEST_SKIP() << "one CPU: no team to inherit";
    run_region_from_this_thread();
    // A pool of the forking thread itself too, as another library's region leaves.
    detail::enrol_before_region(2);
#pragma omp parallel num_threads(2)
    {
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);  // a hang ends the child, and the test fails
        // Past the stale-reading limit: the load is read afresh, so that on
        // free cores the policy would give a team if it did not know better.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * threading::kStaleSampleMs));
        pid_t job = 0;
        int threads = 0;
        threading::run_on_team_thread([&] {
            job = detail::this_thread_id();
            threads = threading::loop_threads(std::size_t(1) << 24);
            std::vector<double> v(1 << 16, 1.0);
#pragma omp parallel for num_threads(threads)
            for (int i = 0; i < static_cast<int>(v.size()); ++i) v[i] *= 2.0;
        });
        const bool alone = job == detail::this_thread_id() && threads == 1;
        _exit(alone && detail::in_forked_child() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Work on a state too small for any loop to take a team stays on the calling
// thread, on one thread, and the caller's maximum is back afterwards; work on
// a larger state goes to a team thread.
TEST(TeamDispatch, WorkOnSmallStatesStaysOnTheCaller) {
    if (!many_cpus()) GTEST_SKIP() << "one CPU: the work stays on the calling thread";
    const int before = omp_get_max_threads();
    pid_t job = 0;
    int inside = 0;
    threading::run_on_team_thread(
        [&] {
            job = detail::this_thread_id();
            inside = omp_get_max_threads();
        },
        nullptr, 4);
    EXPECT_EQ(job, detail::this_thread_id());
    EXPECT_EQ(inside, 1);
    EXPECT_EQ(omp_get_max_threads(), before);
    threading::run_on_team_thread([&] { job = detail::this_thread_id(); }, nullptr, 20);
    EXPECT_NE(job, detail::this_thread_id());
}

// Which work stays on the calling thread, by the size of its state and the
// free CPUs at the start (serial limits 2^10 and 2^15 as in the library).
TEST(TeamDispatch, WorkStaysOnTheCallerWhenNoLoopCouldTakeATeam) {
    const std::size_t serial = threading::g_serial_iterations.load();
    const std::size_t idle_serial = threading::g_idle_serial_iterations.load();
    threading::internal::set_serial_iterations_for_testing(threading::kSerialIterations);
    threading::internal::set_idle_serial_iterations_for_testing(threading::kIdleSerialIterations);
    struct Case {
        int qubits, wanted, free;
        bool passive, stays;
    };
    const Case cases[] = {
        {-1, 8, 8, false, false},  // size not known: to a team thread
        {4, 8, 8, false, true},    {10, 8, 8, false, true},  // up to the idle limit: always
        {11, 8, 8, false, false},  // above it on free cores: small loops share the team
        {15, 8, 8, false, false},  {15, 8, 7, false, true},  // a team of 7 and no CPU to spare
        {15, 4, 6, false, false},  {15, 4, 4, false, true},  // a set count and one more free
        {15, 8, 0, false, false},  // free CPUs not known
        {15, 8, 8, true, true},    // passive waiting: small loops never share
        {16, 8, 1, false, false},  // above the serial limit: the load may change meanwhile
        {20, 1, 8, false, true},   // one thread wanted
    };
    for (const Case& c : cases)
        EXPECT_EQ(threading::stays_on_caller(c.qubits, c.wanted, 8, c.free, c.passive), c.stays)
            << c.qubits << " " << c.wanted << " " << c.free << " " << c.passive;
    threading::internal::set_serial_iterations_for_testing(serial);
    threading::internal::set_idle_serial_iterations_for_testing(idle_serial);
}

// Team threads leave every signal but the faults to the callers' threads: a
// Ctrl-C must reach the thread that can stop the call. So do the OpenMP
// threads they start.
TEST(TeamDispatch, TeamThreadsBlockSignals) {
    if (!many_cpus()) GTEST_SKIP() << "one CPU: the work stays on the calling thread";
    std::mutex m;
    std::vector<sigset_t> masks;
    pid_t job = 0;
    threading::run_on_team_thread([&] {
        job = detail::this_thread_id();
#pragma omp parallel num_threads(2)
        {
            sigset_t mask;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            std::lock_guard<std::mutex> lock(m);
            masks.push_back(mask);
        }
    });
    ASSERT_NE(job, detail::this_thread_id());
    ASSERT_EQ(masks.size(), 2u);
    for (const sigset_t& mask : masks) {
        for (int blocked : {SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGCHLD})
            EXPECT_EQ(sigismember(&mask, blocked), 1) << "signal " << blocked;
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE})
            EXPECT_EQ(sigismember(&mask, fault), 0) << "signal " << fault;
    }
}

namespace {
// Fails the test binary, which cannot go on with threads stuck in a call.
void fail_hung(const char* what) {
    std::fprintf(stderr, "%s: not done within the hang limit\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}
}  // namespace

// Several callers handing short jobs together at the pace of the team
// threads' idle limit: a team thread that ends just as a job is handed to it
// must not leave its caller waiting. Each round, every caller hands a job of
// a millisecond at the same moment, so that they take a team thread each, and
// the next round starts when those threads have rested for about their idle
// limit, a little sooner or later each time.
TEST(TeamDispatch, CallersAtTheIdleLimitsPaceAreAllServed) {
    if (!many_cpus()) GTEST_SKIP() << "one CPU: the work stays on the calling thread";
    using Clock = std::chrono::steady_clock;
    using us = std::chrono::microseconds;
    constexpr int kCallers = 4;
    constexpr int kRounds = 250;
    constexpr long kJobUs = 1000;
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(20);
    std::vector<Clock::time_point> rounds(kRounds);
    Clock::time_point at = start;
    for (int r = 0; r < kRounds; ++r) {
        rounds[r] = at;
        at += us(kJobUs + threading::kTeamThreadIdleMs * 1000 - 400 + (53 * r) % 800);
    }
    std::atomic<long> served{0};
    auto caller = [&] {
        for (const Clock::time_point& round : rounds) {
            std::this_thread::sleep_until(round);
            threading::run_on_team_thread([&] {
                std::this_thread::sleep_for(us(kJobUs));
                served.fetch_add(1);
            });
        }
    };
    auto all = std::async(std::launch::async, [&] {
        std::vector<std::thread> callers;
        for (int id = 0; id < kCallers; ++id) callers.emplace_back(caller);
        for (std::thread& t : callers) t.join();
    });
    if (all.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        fail_hung("callers at the idle limit's pace");
    EXPECT_EQ(served.load(), long(kCallers) * kRounds);
}

// A caller that finds every team thread at work waits for one, asking its
// check, and stops without running its job once the check says stop.
TEST(TeamDispatch, TheCheckStopsAWaitForAFreeTeamThread) {
    if (!many_cpus()) GTEST_SKIP() << "one CPU: the work stays on the calling thread";
    threading::internal::set_caller_check_interval_for_testing(20);
    std::mutex m;
    std::condition_variable cv;
    int busy = 0;
    bool release = false;
    // Every team thread held by a job of its own.
    std::vector<std::thread> holders;
    for (int i = 0; i < threading::affinity_cpus(); ++i)
        holders.emplace_back([&] {
            threading::run_on_team_thread([&] {
                std::unique_lock<std::mutex> lock(m);
                ++busy;
                cv.notify_all();
                cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
            });
        });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60),
                                [&] { return busy == threading::affinity_cpus(); }));
    }
    g_checks = 0;
    bool ran = false;
    EXPECT_THROW(threading::run_on_team_thread([&] { ran = true; }, &stop_at_second_check),
                 Tavro3::Cancelled);
    EXPECT_FALSE(ran);
    EXPECT_GE(g_checks.load(), 2);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    for (std::thread& t : holders) t.join();
    threading::internal::set_caller_check_interval_for_testing(0);
}

// Under an address-space limit a team thread starts only where its stack and
// allocator arena fit: at a room that holds a stack but not a whole thread,
// the caller's work runs on the calling thread and no thread starts.
TEST(TeamDispatch, ATeamThreadStartsOnlyWhereItFits) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    if (threading::affinity_cpus() < 2) GTEST_SKIP() << "one CPU: the work stays on the calling thread";
    support::in_child([] {
        omp_set_num_threads(4);
        if (threading::wanted_threads() < 2) return;  // a binding keeps the team on one CPU
        const int before = support::process_threads();
        ASSERT_TRUE(support::limit_room(std::uint64_t(0.5 * threading::new_thread_bytes())));
        pid_t job = 0;
        threading::run_on_team_thread([&] { job = detail::this_thread_id(); });
        EXPECT_EQ(job, detail::this_thread_id());
        EXPECT_EQ(support::process_threads(), before);
    });
}
