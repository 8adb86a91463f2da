// The library's team threads and the other callers' teams as the policy
// reads them from the running process.
#include <gtest/gtest.h>
#include <omp.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Core/QuantumMachine/ThreadPolicy.h"
#include "support/EnvironmentVariable.h"
#include "support/InChild.h"

namespace threading = Tavro3::threading;
namespace detail = Tavro3::threading::detail;

namespace {

double clock_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return detail::seconds_of(ts);
}

// Spins until the calling thread has used `seconds` of CPU time.
void spin_for_cpu(double seconds) {
    const double start = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    volatile double x = 0.0;
    while (clock_seconds(CLOCK_THREAD_CPUTIME_ID) - start < seconds)
        for (int i = 0; i < 10000; ++i) x = x + 1.0;
}

}  // namespace

// The library's time in the policy's load readings: the work of a region
// opened with the policy's thread count, not that of another thread of the
// process.
TEST(TeamThreads, CountTheLibrarysRegionsNotOtherThreadsOfTheProcess) {
    const auto library_seconds = [] {
        threading::LoadReading reading;
        EXPECT_TRUE(threading::read_load(detail::steady_ms(), reading));
        return reading.library;
    };
    const int threads = 2;
    detail::enrol_before_region(threads);  // a team of 2 whatever the load
    const double before = library_seconds();
#pragma omp parallel num_threads(threads)
    spin_for_cpu(0.05);
    const double after_region = library_seconds();
    EXPECT_GE(after_region - before, 0.09);

    const double process_before = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    std::thread other([] { spin_for_cpu(0.2); });
    other.join();
    const double process_spent = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before;
    const double library_spent = library_seconds() - after_region;
    ASSERT_GE(process_spent, 0.2);
    // The team's threads may spin between regions (for as long as the other
    // thread runs, with an active wait policy), but the other thread's time
    // is never the library's.
    EXPECT_LT(library_spent, process_spent - 0.15) << process_spent;
}

// The threads of the process that run at a reading, the library's and the
// caller left out: a thread spinning counts, a sleeping one or one that has
// ended does not.
TEST(TeamThreads, RunningThreadsOfTheProcessOutsideTheLibrary) {
    std::atomic<bool> stop{false}, spinning{false};
    std::thread spinner([&] {
        volatile double x = 0.0;
        spinning = true;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1.0;
    });
    // From its first turn on, the spinner is runnable at every reading,
    // whether a CPU runs it at that moment or not.
    while (!spinning) std::this_thread::yield();
    EXPECT_GE(detail::read_busy_threads_of_process(), 1);
    // Every running thread, the reader included.
    detail::ProcessThreads running;
    ASSERT_TRUE(detail::read_threads_of_process(running));
    EXPECT_GE(running.others, 1);
    EXPECT_GE(running.all, running.others + 1);
    stop = true;
    spinner.join();

    std::mutex mutex;
    std::condition_variable wake;
    bool go = false;
    std::thread sleeper([&] {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return go; });
    });
    // Runtime threads of earlier regions may spin for a while before they
    // sleep, longer on a busy machine; once they sleep, only running work
    // counts. Sleeping threads counted as running would never let the counts
    // fall: the limit only ends that wait.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int busy = -1;
    running = detail::ProcessThreads{};
    while (std::chrono::steady_clock::now() < limit) {
        busy = detail::read_busy_threads_of_process();
        ASSERT_TRUE(detail::read_threads_of_process(running));
        if (busy == 0 && running.all == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(running.all, 1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    wake.notify_one();
    sleeper.join();
}

// When a team grows, the runtime starts threads: they join before the region
// runs. A thread that ends keeps its time in the sum.
TEST(TeamThreads, ThreadsOfAGrownTeamJoinBeforeItsRegion) {
    for (int threads : {2, 4, 2, 3, 4}) {
        detail::enrol_before_region(threads);
        std::atomic<int> members{0}, seen{0};
#pragma omp parallel num_threads(threads)
        {
            ++seen;
            if (detail::team_threads().has_this_thread()) ++members;
        }
        EXPECT_EQ(members.load(), seen.load()) << threads;
        EXPECT_EQ(seen.load(), threads);
    }
    const double before = detail::team_threads().cpu_seconds();
    std::thread ending([] {
        detail::team_threads().join();
        spin_for_cpu(0.05);
    });
    ending.join();
    EXPECT_GE(detail::team_threads().cpu_seconds() - before, 0.05);
}

// Under OMP_PROC_BIND=spread a team of another size spreads over other
// places, and the runtime starts threads for it even when the team shrinks:
// they join before the region all the same. In a child started with the
// variable set (this test binary again).
TEST(TeamThreads, UnderSpreadBindingTeamsOfEverySizeJoin) {
    if (threading::affinity_cpus() < 4) GTEST_SKIP() << "fewer than 4 CPUs: few places to spread over";
    const test_support::EnvironmentVariable bind("OMP_PROC_BIND", "spread");
    support::in_child([] {
        ASSERT_EQ(omp_get_proc_bind(), omp_proc_bind_spread);
        for (int threads : {4, 3, 2, 4, 2, 3}) {
            detail::enrol_before_region(threads);
            std::atomic<int> members{0}, seen{0};
#pragma omp parallel num_threads(threads)
            {
                ++seen;
                if (detail::team_threads().has_this_thread()) ++members;
            }
            EXPECT_EQ(members.load(), seen.load()) << threads;
        }
    });
}

// A caller's team counts for the others while it has asked within the hold
// time, and no longer once its thread has ended.
TEST(TeamThreads, OtherCallersTeamsInUse) {
    detail::CallerTeams& callers = detail::caller_teams();
    const int mine = callers.slot_of_this_thread();
    ASSERT_GE(mine, 0);
    const long long now = detail::steady_ms();
    std::atomic<bool> noted{false}, done{false};
    std::thread other([&] {
        callers.use(callers.slot_of_this_thread(), 3, now);
        noted = true;
        while (!done) std::this_thread::yield();
    });
    while (!noted) std::this_thread::yield();
    const detail::OtherCallers in_use = callers.others(mine, now);
    EXPECT_EQ(in_use.threads, 3);
    EXPECT_EQ(in_use.callers, 1);
    EXPECT_EQ(callers.others(mine, now + threading::kCallerHoldMs + 1).callers, 0);
    done = true;
    other.join();
    EXPECT_EQ(callers.others(mine, now).callers, 0);
}
