// The team a caller gets for a given load: the free-CPU sampler driven by
// readings made up for the purpose, and a lone caller's own team.
#include <gtest/gtest.h>

#include <thread>

#include "Core/QuantumMachine/ThreadPolicy.h"

namespace threading = Tavro3::threading;
namespace detail = Tavro3::threading::detail;

namespace {

// The machine as the sampler's readers see it: other processes busy on
// `others_busy` CPUs on average and with `others_running` threads runnable;
// `own_running` threads of this process that are not the library's run.
struct Machine {
    double others_busy = 0.0;
    int others_running = 0;
    int own_running = 0;
    double busy = 0.0;  // CPU-seconds so far, every process
    long long last_ms = -1;
    int full_readings = 0;
};
Machine g_machine;

bool fake_read_load(long long now_ms, threading::LoadReading& reading) {
    Machine& m = g_machine;
    if (m.last_ms >= 0) m.busy += 1e-3 * static_cast<double>(now_ms - m.last_ms) * m.others_busy;
    m.last_ms = now_ms;
    ++m.full_readings;
    reading.ms = now_ms;
    reading.busy = m.busy;
    reading.library = 0.0;
    reading.process = 0.0;
    reading.process_busy = m.own_running;
    reading.process_running = m.own_running + 1;  // and the reader
    reading.runnable = m.others_running + reading.process_running;
    return true;
}

int fake_read_busy() { return g_machine.own_running; }

}  // namespace

// While a thread of the process runs, its state is looked at every 10 ms, but
// other processes' share is still sampled afresh every full interval: a load
// that starts meanwhile takes the team's CPUs within one interval.
TEST(TeamForLoad, OtherProcessesAreSampledAgainWhileOwnThreadsRun) {
    g_machine = Machine{};
    g_machine.own_running = 1;
    detail::FreeCpus free(&fake_read_load, &fake_read_busy);
    const int cpus = 8;
    long long now = 1000;
    free.get(cpus, now);  // the first reading
    now += threading::kLoadSampleMs / 5;
    EXPECT_EQ(free.get(cpus, now), 7);  // idle machine, one own thread running
    const int full = g_machine.full_readings;
    g_machine.others_busy = 6.0;  // other processes start on six CPUs
    g_machine.others_running = 6;
    int seen = 0;
    for (int k = 0; k < 12; ++k) {
        now += threading::kBusyThreadsRecheckMs;
        seen = free.get(cpus, now);
    }
    EXPECT_GT(g_machine.full_readings, full);
    EXPECT_EQ(seen, 1);  // two left by the others, one of them taken by the own thread
    EXPECT_EQ(threading::decide_team(8, cpus, seen, {}, false).size, 1);
}

// The machine's runnable threads are counted before and after this process's
// threads, and the lower count is kept: a team thread whose spinning ends
// between the two would otherwise count as another process's thread.
TEST(TeamForLoad, TheMachinesRunnableThreadsAreReadAgainAfterTheProcesss) {
    static int calls = 0;
    calls = 0;
    const auto ten_then_four = [] { return ++calls == 1 ? 10 : 4; };
    threading::LoadReading reading;
    ASSERT_TRUE(threading::read_load(detail::steady_ms(), reading, ten_then_four));
    ASSERT_GE(reading.process_busy, 0) << "/proc/self/task not readable";
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(reading.runnable, 4);
}

// A lone caller that has noted its own team sees no other caller, so its team
// does not shrink on account of itself.
TEST(TeamForLoad, ALoneCallerDoesNotCountItsOwnTeam) {
    detail::CallerTeams callers;
    // A thread of its own: its place is in these callers' slots.
    std::thread([&] {
        const int mine = callers.slot_of_this_thread();
        ASSERT_GE(mine, 0);
        const long long now = 5000;
        callers.use(mine, 4, now);
        const detail::OtherCallers others = callers.others(mine, now);
        EXPECT_EQ(others.callers, 0);
        EXPECT_EQ(others.threads, 0);
        EXPECT_EQ(threading::decide_team(8, 8, 8, others, false).size, 8);
        EXPECT_EQ(callers.others(-1, now).threads, 4);  // and the others do see it
    }).join();
}
