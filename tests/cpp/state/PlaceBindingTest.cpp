// Under a binding that puts a whole team on the place of the thread that
// opens it (OMP_PROC_BIND=master or primary), the team is what that place
// holds: never several threads on one CPU.
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "Core/QuantumMachine/PlaceBinding.h"
#include "Core/QuantumMachine/ThreadPolicy.h"
#include "support/EnvironmentVariable.h"
#include "support/FedLoad.h"
#include "support/InChild.h"

namespace threading = Tavro3::threading;

namespace {

// CPUs first, first + 1, ..., first + count - 1.
cpu_set_t cpu_range(int first, int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = first; cpu < first + count; ++cpu) CPU_SET(cpu, &set);
    return set;
}

}  // namespace

// The place a team goes to, from the opening thread's mask: the place that
// mask is, or for a thread the runtime has not bound yet (it binds it to a
// place of its own choosing) the smallest place, never more than the mask.
TEST(PlaceBinding, TheTeamsPlaceIsTheThreadsOwnOrTheSmallest) {
    struct Range {
        int first, count;
    };
    struct Case {
        std::vector<Range> places;
        Range mask;
        int cpus;
    };
    const std::vector<Range> threads{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}};
    const std::vector<Range> halves{{0, 4}, {4, 4}};
    const std::vector<Range> uneven{{0, 1}, {1, 7}};
    const Case cases[] = {
        {threads, {3, 1}, 1},  // bound to a place of one CPU
        {threads, {0, 8}, 1},  // not bound yet
        {halves, {4, 4}, 4},   // bound to a place of four
        {halves, {0, 8}, 4},
        {halves, {5, 2}, 2},   // kept on two CPUs by the user: no more than those
        {uneven, {1, 7}, 7},   // bound to the large place
        {uneven, {0, 8}, 1},   // not bound: the runtime may choose the small one
        {halves, {0, 0}, 4},   // mask not known
        {{}, {0, 8}, 0},       // no places: nothing is bound
    };
    for (const Case& c : cases) {
        std::vector<cpu_set_t> places;
        for (const Range& p : c.places) places.push_back(cpu_range(p.first, p.count));
        EXPECT_EQ(threading::detail::bound_place_cpus(cpu_range(c.mask.first, c.mask.count), places),
                  c.cpus)
            << c.places.size() << " places, mask " << c.mask.first << "+" << c.mask.count;
    }
}

namespace {

// Places of two CPUs each from the CPUs of the process ("{0,1},{2,3}").
std::string places_of_two() {
    std::vector<int> ids;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &threading::detail::affinity_mask())) ids.push_back(cpu);
    std::string places;
    for (std::size_t i = 0; i + 1 < ids.size(); i += 2)
        places += (places.empty() ? "{" : ",{") + std::to_string(ids[i]) + "," +
                  std::to_string(ids[i + 1]) + "}";
    return places;
}

}  // namespace

// The team, a large loop's threads and the largest team (which the memory
// checks count threads by) under each binding, in a child started with the
// variables set (this test binary again), on readings of an idle machine.
// master and primary put the team on the calling thread's place: what that
// place holds. Under spread,master the library's regions are at the level that
// spreads, and take the whole team; inside a user's parallel region, where
// master applies, one thread each.
TEST(PlaceBinding, UnderMasterBindingTheTeamIsWhatThePlaceHolds) {
    if (std::min(omp_get_max_threads(), threading::affinity_cpus()) < 2)
        GTEST_SKIP() << "one thread or one CPU: no team to bind";
    struct Case {
        const char* bind;
        std::string places;  // empty: the runtime's default, a place per CPU
        bool nested;         // asked inside a user's region of two threads
        int place_cpus;      // 0: no cap
    };
    const Case cases[] = {
        {"master", "", false, 1},
        {"primary", "", false, 1},
        {"master", places_of_two(), false, 2},
        {"spread,master", "", true, 1},
        {"spread,master", "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bind) + " places " + c.places + (c.nested ? " nested" : ""));
        const test_support::EnvironmentVariable bind("OMP_PROC_BIND", c.bind);
        const test_support::EnvironmentVariable places("OMP_PLACES",
                                                       c.places.empty() ? "threads" : c.places);
        support::in_child([&c] {
            const test_support::FedLoad idle;
            const int full = std::min(omp_get_max_threads(), threading::affinity_cpus());
            const int expected = c.place_cpus > 0 ? std::min(full, c.place_cpus) : full;
            ASSERT_GE(full, 2) << "the child has no team to bind";
            const auto check = [&] {
                EXPECT_EQ(threading::team_size(), expected);
                EXPECT_EQ(threading::loop_threads(std::size_t(1) << 24), expected);
                EXPECT_EQ(threading::largest_team(), expected);
            };
            if (!c.nested) {
                check();
                return;
            }
            std::atomic<int> seen{0};
#pragma omp parallel num_threads(2)
            {
                check();
                ++seen;
            }
            EXPECT_EQ(seen.load(), 2);
        });
    }
}
