// The library's thread policy: one team size that follows the OpenMP maximum
// but never exceeds the process's CPUs or the CPUs other processes leave
// free, and the serial limits.
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "Core/QuantumMachine/ThreadPolicy.h"
#include "support/EnvironmentVariable.h"
#include "support/FedLoad.h"
#include "support/InChild.h"
#include "support/SerialLimit.h"

namespace threading = Tavro3::threading;

namespace {

// A team of `wanted` threads on `cpus` CPUs, every CPU free: no larger than
// the place a binding of the runner's puts the whole team on.
int full_team(int wanted, int cpus) {
    const int cap = threading::place_team_cap();
    return std::min({wanted, cpus, cap > 0 ? cap : cpus});
}

}  // namespace

TEST(ThreadPolicy, TeamFollowsTheOpenMpMaximumCappedAtTheProcessCpus) {
    const test_support::FedLoad idle;  // every CPU free
    const int saved = omp_get_max_threads();
    const int cpus = threading::affinity_cpus();
    ASSERT_GE(cpus, 1);
    for (int wanted : {1, 2, cpus, cpus + 3, 4 * cpus}) {
        omp_set_num_threads(wanted);
        // A region opened with the policy's count gets that team: the maximum
        // within the CPUs.
        int team = 0;
#pragma omp parallel num_threads(threading::loop_threads(threading::kSerialIterations + 1))
#pragma omp single
        team = omp_get_num_threads();
        EXPECT_EQ(team, full_team(wanted, cpus)) << wanted;
    }
    omp_set_num_threads(saved);
}

namespace {

int cpus_of_this_thread() {
    cpu_set_t mask;
    return sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : 0;
}

// Where the test run again in a child finds the CPUs of the process that ran it.
constexpr const char* kRunnerCpus = "TAVRO3_TEST_RUNNER_CPUS";

}  // namespace

// Under OMP_PROC_BIND the OpenMP runtime binds the initial thread to its first
// place as it starts; the library still counts every CPU of the process. The
// check runs in a child started with the variable set (this test binary again).
TEST(ThreadPolicy, UnderProcBindTheCpusAreTheProcesss) {
    int runner_cpus = 0;
    if (const char* given = std::getenv(kRunnerCpus)) {
        runner_cpus = std::atoi(given);  // in the child
    } else {
        if (std::getenv("OMP_PROC_BIND") || std::getenv("OMP_PLACES"))
            GTEST_SKIP() << "this process is bound already: its thread's CPUs are not the process's";
        runner_cpus = cpus_of_this_thread();
    }
    if (runner_cpus < 2) GTEST_SKIP() << "one CPU: nothing to bind";
    const test_support::EnvironmentVariable bind("OMP_PROC_BIND", "close");
    const test_support::EnvironmentVariable runner(kRunnerCpus, std::to_string(runner_cpus));
    support::in_child([runner_cpus] {
        EXPECT_LT(cpus_of_this_thread(), runner_cpus) << "the runtime bound no thread";
        EXPECT_EQ(threading::affinity_cpus(), runner_cpus);
    });
}

// The team for a maximum, the CPUs and the free CPUs, a set thread count
// included: a team larger than the free CPUs waits at every barrier for the
// member that lost its core.
TEST(ThreadPolicy, TeamIsCappedAtTheCpusAndTheFreeCpus) {
    struct Case {
        int wanted, cpus, free, team;
    };
    const Case cases[] = {
        {8, 8, 8, 8},   // idle machine, the runtime's default
        {4, 8, 8, 4},   // a set count on an idle machine: as set
        {4, 8, 3, 3},   // ... with five CPUs busy elsewhere
        {8, 8, 1, 1},   // everything busy elsewhere
        {4, 8, 0, 4},   // free CPUs not known
        {32, 8, 8, 8},  // never more than the CPUs
        {0, 8, 5, 1},   // at least one thread
    };
    for (const Case& c : cases)
        EXPECT_EQ(threading::team_for(c.wanted, c.cpus, c.free), c.team)
            << c.wanted << " " << c.cpus << " " << c.free;
}

// Loops above the serial limit take the team, those up to it one thread, and
// a requested count caps the team; between the idle limit and the serial
// limit, loops take the team only while its cores are free and one more is.
// On made-up readings: the free CPUs of the moment would otherwise change
// the team between two calls.
TEST(ThreadPolicy, SerialLimitAndRequestedCaps) {
    const int saved = omp_get_max_threads();
    const int cpus = threading::affinity_cpus();
    omp_set_num_threads(4);
    const int team = full_team(4, cpus);
    {
        const test_support::FedLoad idle;
        const test_support::SerialLimit limit(100);
        EXPECT_EQ(threading::team_size(), team);
        EXPECT_EQ(threading::loop_threads(100), 1);
        EXPECT_EQ(threading::loop_threads(101), team);
        // A requested count below 2 is serial; others cap the team.
        EXPECT_EQ(threading::loop_threads(101, 0), 1);
        EXPECT_EQ(threading::loop_threads(101, 1), 1);
        EXPECT_EQ(threading::loop_threads(101, 2), std::min(2, team));
        EXPECT_EQ(threading::loop_threads(101, 1000), team);
        EXPECT_EQ(threading::loop_threads(100, 1000), 1);
    }
    const test_support::SerialLimit limit(1000);
    const std::size_t idle_saved = threading::g_idle_serial_iterations.load();
    threading::internal::set_idle_serial_iterations_for_testing(100);
    struct Case {
        int busy;          // CPUs other processes keep busy
        int team, shared;  // the team, and the threads of a loop of 101 iterations
    };
    // The shared count is the team's on free cores with one more to spare,
    // or on every CPU of the process; one thread when the runtime's threads
    // wait passively.
    const bool passive = threading::detail::passive_wait_in_environment();
    const Case cases[] = {
        {0, team, team},
        {cpus - team - 1, team, team},
        {cpus - team, team, cpus == team ? team : 1},
        {cpus > 2 ? cpus - 2 : -1, std::min(2, team), 1},
        {cpus, 1, 1},
    };
    for (const Case& c : cases) {
        if (c.busy < 0) continue;
        const test_support::FedLoad load(c.busy);
        EXPECT_EQ(threading::loop_threads(100), 1) << c.busy;
        EXPECT_EQ(threading::loop_threads(101), passive ? 1 : c.shared) << c.busy;
        EXPECT_EQ(threading::loop_threads(1001), c.team) << c.busy;
    }
    threading::internal::set_idle_serial_iterations_for_testing(idle_saved);
    omp_set_num_threads(saved);
}

// Loops below the serial limit take the team only while the CPUs that other
// processes leave free hold the team and one more (or are every CPU), and
// never when the runtime's threads wait passively.
TEST(ThreadPolicy, SmallLoopsShareTheTeamOnlyOnFreeCores) {
    struct Case {
        int team, free, cpus;
        bool passive, shares;
    };
    const Case cases[] = {
        {8, 8, 8, false, true},   // idle machine, default team
        {7, 7, 8, false, false},  // one CPU busy elsewhere: the team has no spare
        {4, 5, 8, false, true},   // a set count of 4 with a CPU to spare
        {4, 4, 8, false, false},  // ... and without
        {2, 2, 2, false, true},   // every CPU of a small machine free
        {8, 8, 8, true, false},   // passive waiting
        {1, 8, 8, false, false},  // no team
        {4, 0, 8, false, false},  // free CPUs not known
    };
    for (const Case& c : cases)
        EXPECT_EQ(threading::small_loops_share(c.team, c.free, c.cpus, c.passive), c.shares)
            << c.team << " " << c.free << " " << c.cpus << " " << c.passive;
}

// The free CPUs from one sampling interval: the library's teams' CPU time
// (their threads spinning at barriers included) never counts as load.
TEST(ThreadPolicy, FreeCpusLeaveOutTheLibrarysTeamTime) {
    struct Case {
        double busy, own, wall;
        int cpus, free;
    };
    const Case cases[] = {
        {0.0, 0.0, 0.05, 8, 8},    // idle
        {0.4, 0.4, 0.05, 8, 8},    // only the library's team, spinning on every CPU
        {0.2, 0.0, 0.05, 8, 4},    // four CPUs busy with other work
        {0.4, 0.05, 0.05, 8, 1},   // all but the team's one CPU: never below 1
        {0.19, 0.0, 0.05, 8, 4},   // 3.8 CPUs busy rounds to 4 free
        {0.0, 0.1, 0.05, 8, 8},    // accounting skew never exceeds the CPUs
        {0.3, 0.0, 0.0, 8, 8},     // no interval: nothing known
    };
    for (const Case& c : cases)
        EXPECT_EQ(threading::detail::free_cpus_over(c.busy, c.own, c.wall, c.cpus), c.free)
            << c.busy << " " << c.own << " " << c.wall;
}

// The policy's decision from readings of the moment: the machine's busy time
// and the library's teams' share of it over an interval, the runnable threads
// after a pause, and the teams of other callers.
TEST(ThreadPolicy, DecisionFromInjectedReadings) {
    using threading::LoadReading;
    const int cpus = 8, wanted = 8;
    const auto team = [&](const LoadReading& last, const LoadReading& now,
                          threading::detail::OtherCallers others = {}) {
        const int free = threading::decide_free_cpus(&last, now, cpus).free;
        return threading::decide_team(wanted, cpus, free, others, false).size;
    };
    const LoadReading start{1000, 10.0, 2.0, 1};
    // 50 ms later. Idle but for the library's team, spinning on every CPU:
    // the whole team.
    EXPECT_EQ(team(start, {1050, 10.4, 2.4, 8}), 8);
    // Other threads of this process (a BLAS library's spinning workers) busy
    // on seven CPUs beside the caller's one: only the caller's thread. A
    // process-wide clock would have counted their time as the library's.
    EXPECT_EQ(team(start, {1050, 10.4, 2.05, 8}), 1);
    // ... on three CPUs: the rest.
    EXPECT_EQ(team(start, {1050, 10.2, 2.05, 4}), 5);
    // Another caller's team of 8 in use: only what it leaves, the caller's
    // own thread; a team of 3: the rest, no more than an even share.
    EXPECT_EQ(team(start, {1050, 10.4, 2.4, 8}, {8, 1}), 1);
    EXPECT_EQ(team(start, {1050, 10.4, 2.4, 8}, {3, 1}), 4);
    EXPECT_EQ(team(start, {1050, 10.4, 2.4, 8}, {1, 1}), 4);
    // Three other callers with two threads each: an even share of two.
    EXPECT_EQ(team(start, {1050, 10.4, 2.4, 8}, {6, 3}), 2);

    // After a pause of 300 ms in which other work held every CPU but has
    // ended (one runnable thread: the caller): measured afresh, not the
    // average over the pause, and measured again after a short interval.
    const LoadReading after_pause{1300, 12.4, 2.0, 1};
    const threading::LoadDecision fresh = threading::decide_free_cpus(&start, after_pause, cpus);
    EXPECT_EQ(fresh.free, 8);
    EXPECT_EQ(fresh.next_ms, 1300 + threading::kLoadSampleMs / 5);
    // ... and with five threads runnable besides the caller: three free.
    EXPECT_EQ(threading::decide_free_cpus(&start, {1300, 10.0, 2.0, 6}, cpus).free, 3);
    // A pause no longer than the stale limit is averaged over.
    const threading::LoadDecision averaged =
        threading::decide_free_cpus(&start, {1100, 10.8, 2.0, 1}, cpus);
    EXPECT_EQ(averaged.free, 1);
    EXPECT_EQ(averaged.next_ms, 1100 + threading::kLoadSampleMs);
    // The first reading has nothing to average: runnable threads, or unknown.
    EXPECT_EQ(threading::decide_free_cpus(nullptr, {1000, 10.0, 2.0, 3}, cpus).free, 6);
    EXPECT_EQ(threading::decide_free_cpus(nullptr, {1000, 10.0, 2.0, 0}, cpus).free, 0);
}

// With the threads of this process known at the reading: other processes
// count by their busy time over the interval, this process's other threads by
// whether they run at the reading, so that work of theirs that has ended no
// longer counts.
TEST(ThreadPolicy, ThreadsOfThisProcessCountWhileTheyRun) {
    using threading::LoadReading;
    const int cpus = 8, wanted = 8;
    const auto team = [&](const LoadReading& now) {
        const LoadReading start{1000, 10.0, 2.0, 1, 5.0, 0};
        const int free = threading::decide_free_cpus(&start, now, cpus).free;
        return threading::decide_team(wanted, cpus, free, {}, false).size;
    };
    // Fields: ms, busy, library, runnable, process, this process's runnable
    // threads. Idle but for the library's team spinning on every CPU.
    EXPECT_EQ(team({1050, 10.4, 2.4, 8, 5.4, 0}), 8);
    // A BLAS library's workers spinning on seven CPUs: they run at the
    // reading, so only the caller's thread. Taking the process's time out of
    // the busy time and nothing more would give the whole team.
    EXPECT_EQ(team({1050, 10.4, 2.05, 8, 5.4, 7}), 1);
    // Another runtime's pool that worked on every CPU during the interval but
    // sleeps now: the whole team, not the interval's average.
    EXPECT_EQ(team({1050, 10.4, 2.05, 1, 5.4, 0}), 8);
    // Another process busy on three CPUs: the rest.
    EXPECT_EQ(team({1050, 10.15, 2.0, 4, 5.0, 0}), 5);
    // Another process on two CPUs and two threads of this process running.
    EXPECT_EQ(team({1050, 10.3, 2.0, 5, 5.2, 2}), 4);
}

// Other processes count by their busy time over the interval and, once that
// shows them busy, by no less than the threads of theirs that run at this
// reading or the last (the machine's runnable threads less this process's):
// processes that each run a team between serial stretches use less than
// their teams on average, and sized by that average their teams together
// outnumber the cores.
TEST(ThreadPolicy, OtherProcessesCountByWhatRunsAtTheReading) {
    using threading::LoadReading;
    const int cpus = 8, wanted = 8;
    const auto team = [&](const LoadReading& now) {
        const LoadReading start{1000, 10.0, 2.0, 1, 5.0, 0, 1};
        const int free = threading::decide_free_cpus(&start, now, cpus).free;
        return threading::decide_team(wanted, cpus, free, {}, false).size;
    };
    // Fields: ms, busy, library, runnable, process, this process's runnable
    // threads but the library's, every runnable thread of this process.
    // Other processes busy on five CPUs over the interval, six of their
    // threads runnable at the reading beside this process's three: two CPUs,
    // where their average alone leaves three.
    EXPECT_EQ(team({1050, 10.35, 2.1, 9, 5.1, 0, 3}), 2);
    // ... two of theirs runnable: their average, three.
    EXPECT_EQ(team({1050, 10.35, 2.1, 5, 5.1, 0, 3}), 3);
    // ... more runnable than CPUs: the caller's own thread.
    EXPECT_EQ(team({1050, 10.35, 2.1, 20, 5.1, 0, 3}), 1);
    // Idle but for the library's team spinning on every CPU: the whole team,
    // also when another process's thread happens to run at the reading.
    EXPECT_EQ(team({1050, 10.4, 2.4, 8, 5.4, 0, 8}), 8);
    EXPECT_EQ(team({1050, 10.4, 2.4, 9, 5.4, 0, 8}), 8);
    // This process's threads not known at the reading (a process that may
    // run on only some of the machine's CPUs): the average alone.
    EXPECT_EQ(team({1050, 10.35, 2.1, 9, 5.1, 0, -1}), 3);
    // A BLAS library's workers running at the reading count once.
    EXPECT_EQ(team({1050, 10.1, 2.0, 5, 5.1, 4, 5}), 4);
    // Six of theirs runnable at the last reading and two at this one (their
    // teams waiting between regions): the six still count.
    const LoadReading crowded{1000, 10.0, 2.0, 9, 5.0, 0, 3};
    EXPECT_EQ(threading::decide_free_cpus(&crowded, {1050, 10.35, 2.1, 5, 5.1, 0, 3}, cpus).free, 2);
}

// Threads of this process that run at a sample (a BLAS library's workers,
// which spin for about 0.1 s after each call) are looked at again after a
// short interval, the other processes' share kept from the sample, so that a
// request that outlasts them gets the cores back at once.
TEST(ThreadPolicy, RunningThreadsOfThisProcessAreLookedAtAgainSoon) {
    using threading::LoadDecision;
    using threading::LoadReading;
    const int cpus = 8;
    const long long recheck = threading::kBusyThreadsRecheckMs;
    const LoadReading start{1000, 10.0, 2.0, 1, 5.0, 0};
    // Seven workers spinning beside the caller: one CPU, looked at again soon.
    const LoadDecision spinning =
        threading::decide_free_cpus(&start, {1050, 10.4, 2.05, 8, 5.4, 7}, cpus);
    EXPECT_EQ(spinning.free, 1);
    EXPECT_TRUE(spinning.recheck);
    EXPECT_EQ(spinning.next_ms, 1050 + recheck);
    // Still spinning: still one CPU, and again soon.
    const LoadDecision still = threading::recheck_free_cpus(spinning, 1050, 1050 + recheck, 7);
    EXPECT_EQ(still.free, 1);
    EXPECT_EQ(still.next_ms, 1050 + 2 * recheck);
    // Asleep: every CPU, and the next full sample an interval after the last.
    const LoadDecision asleep = threading::recheck_free_cpus(still, 1050, 1050 + 2 * recheck, 0);
    EXPECT_EQ(asleep.free, 8);
    EXPECT_FALSE(asleep.recheck);
    EXPECT_EQ(asleep.next_ms, 1050 + threading::kLoadSampleMs);
    // Near the end of the interval the full sample comes first.
    EXPECT_EQ(threading::recheck_free_cpus(spinning, 1050, 1095, 7).next_ms,
              1050 + threading::kLoadSampleMs);
    // With another process on three CPUs, the CPUs it leaves less the workers.
    const LoadDecision shared =
        threading::decide_free_cpus(&start, {1050, 10.35, 2.05, 8, 5.2, 2}, cpus);
    EXPECT_EQ(shared.free, 3);
    EXPECT_EQ(threading::recheck_free_cpus(shared, 1050, 1060, 1).free, 4);
    EXPECT_EQ(threading::recheck_free_cpus(shared, 1050, 1070, 0).free, 5);
    // Nothing of this process running: the usual interval.
    const LoadDecision quiet =
        threading::decide_free_cpus(&start, {1050, 10.4, 2.4, 8, 5.4, 0}, cpus);
    EXPECT_FALSE(quiet.recheck);
    EXPECT_EQ(quiet.next_ms, 1050 + threading::kLoadSampleMs);
}

// Without a free-CPU reading (0) the team follows the maximum; other callers
// still take their share. Small loops share the team only when the CPUs the
// other callers leave hold it and one more, or are all free.
TEST(ThreadPolicy, OtherCallersLimitTheTeamAndSmallLoops) {
    struct Case {
        int wanted, cpus, free, other_threads, other_callers, team;
    };
    const Case cases[] = {
        {8, 8, 0, 0, 0, 8}, {8, 8, 0, 4, 1, 4}, {8, 8, 0, 8, 1, 1},
        {2, 8, 8, 4, 1, 2},  // a set count below the share: as set
        {8, 8, 3, 1, 1, 2},  // three free, one held by the other caller
        {1, 8, 8, 0, 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(threading::team_for(c.wanted, c.cpus, c.free, {c.other_threads, c.other_callers}),
                  c.team)
            << c.wanted << " " << c.free << " " << c.other_threads << " " << c.other_callers;
    struct Sharing {
        int wanted, free, other_threads, other_callers, team;
        bool shares;
    };
    const Sharing sharing[] = {
        {4, 8, 0, 0, 4, true},   // alone, a CPU to spare
        {8, 8, 4, 1, 4, true},   // two callers on an idle machine: every CPU left is free
        {4, 6, 2, 1, 3, true},   // two CPUs busy elsewhere, the team and one more left
        {4, 5, 2, 1, 3, false},  // ... three busy: no CPU to spare
        {8, 8, 8, 1, 1, false},  // no team left
        {8, 0, 4, 1, 4, false},  // free CPUs not known
    };
    for (const Sharing& c : sharing) {
        const threading::Team team =
            threading::decide_team(c.wanted, 8, c.free, {c.other_threads, c.other_callers}, false);
        EXPECT_EQ(team.size, c.team) << c.wanted << " " << c.free << " " << c.other_threads;
        EXPECT_EQ(team.small_loops, c.shares) << c.wanted << " " << c.free << " " << c.other_threads;
    }
}
