// The library's thread policy: one team size that follows the OpenMP maximum
// but never exceeds the process's CPUs or the CPUs other processes leave
// free, and the serial limits.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>

#include "Core/QuantumMachine/ThreadPolicy.h"
#include "support/SerialLimit.h"

namespace threading = Tavro3::threading;

TEST(ThreadPolicy, TeamFollowsTheOpenMpMaximumCappedAtTheProcessCpus) {
    const int saved = omp_get_max_threads();
    const int cpus = threading::affinity_cpus();
    ASSERT_GE(cpus, 1);
    for (int wanted : {1, 2, cpus, cpus + 3, 4 * cpus}) {
        omp_set_num_threads(wanted);
        // A region opened with the policy's count gets that team: the maximum
        // within the CPUs, fewer when other processes hold some of them.
        int team = 0;
#pragma omp parallel num_threads(threading::loop_threads(threading::kSerialIterations + 1))
#pragma omp single
        team = omp_get_num_threads();
        EXPECT_GE(team, 1) << wanted;
        EXPECT_LE(team, std::min(wanted, cpus)) << wanted;
        if (wanted == 1) EXPECT_EQ(team, 1);
    }
    omp_set_num_threads(saved);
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

TEST(ThreadPolicy, SerialLimitAndRequestedCaps) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(std::min(4, threading::affinity_cpus()));
    const int team = threading::team_size();
    {
        const test_support::SerialLimit limit(100);
        EXPECT_EQ(threading::loop_threads(100), 1);
        EXPECT_EQ(threading::loop_threads(101), team);
        // A requested count below 2 is serial; others cap the team.
        EXPECT_EQ(threading::loop_threads(101, 0), 1);
        EXPECT_EQ(threading::loop_threads(101, 1), 1);
        EXPECT_EQ(threading::loop_threads(101, 2), std::min(2, team));
        EXPECT_EQ(threading::loop_threads(101, 1000), team);
        EXPECT_EQ(threading::loop_threads(100, 1000), 1);
    }
    {
        // Loops up to the idle limit run serially whatever the load; above it
        // they may take the team, never another count.
        const test_support::SerialLimit limit(1000);
        const std::size_t idle_saved = threading::g_idle_serial_iterations.load();
        threading::internal::set_idle_serial_iterations_for_testing(100);
        EXPECT_EQ(threading::loop_threads(100), 1);
        const int small = threading::loop_threads(101);
        EXPECT_TRUE(small == 1 || small == threading::team_size()) << small;
        EXPECT_EQ(threading::loop_threads(1001), threading::team_size());
        threading::internal::set_idle_serial_iterations_for_testing(idle_saved);
    }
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

// The free CPUs from one sampling interval: the process's own CPU time (its
// threads spinning at barriers included) never counts as load.
TEST(ThreadPolicy, FreeCpusLeaveOutTheProcessesOwnTime) {
    struct Case {
        double busy, own, wall;
        int cpus, free;
    };
    const Case cases[] = {
        {0.0, 0.0, 0.05, 8, 8},    // idle
        {0.4, 0.4, 0.05, 8, 8},    // only this process, spinning on every CPU
        {0.2, 0.0, 0.05, 8, 4},    // four CPUs busy with other work
        {0.4, 0.05, 0.05, 8, 1},   // all but this process's one CPU: never below 1
        {0.19, 0.0, 0.05, 8, 4},   // 3.8 CPUs busy rounds to 4 free
        {0.0, 0.1, 0.05, 8, 8},    // accounting skew never exceeds the CPUs
        {0.3, 0.0, 0.0, 8, 8},     // no interval: nothing known
    };
    for (const Case& c : cases)
        EXPECT_EQ(threading::detail::free_cpus_over(c.busy, c.own, c.wall, c.cpus), c.free)
            << c.busy << " " << c.own << " " << c.wall;
}
