// Children forked while another thread makes the process's first call of a
// kind: whatever the library builds for that call must never be left
// half-built in a child, which would wait for ever the first time it needs
// it. Each batch of forks runs in a fresh process (fork_first_call.cpp),
// pinned to two CPUs with one OpenMP thread, that forks at moments spread
// over its first call; every child makes a call of the same kind. A call
// handed to a team thread, with two OpenMP threads, is forked at each step
// where its caller allocates.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/InChild.h"

#ifndef TAVRO3_FORK_FIRST_CALL
#error "TAVRO3_FORK_FIRST_CALL names the driver program"
#endif

namespace {

constexpr int kForksPerKind = 1200;
constexpr int kForksPerProcess = 8;

// The lines the driver printed; empty when it did not end normally.
std::vector<std::string> run_driver(const std::string& arguments) {
    const std::string command = std::string(TAVRO3_FORK_FIRST_CALL) + " " + arguments;
    std::FILE* out = popen(command.c_str(), "r");
    if (!out) return {};
    std::vector<std::string> lines;
    char line[256];
    while (std::fgets(line, sizeof line, out)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        lines.push_back(text);
    }
    return pclose(out) == 0 ? lines : std::vector<std::string>{};
}

class ForkDuringFirstCall : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(ForkDuringFirstCall, NoChildWaitsForever) {
    // The sanitizer runtime's own allocation locks are not held across a
    // fork: a child forked while the first call allocates may wait on one.
    if (support::kAddressSanitizer) GTEST_SKIP() << "the sanitizer runtime's locks are not fork-safe";
    const std::string kind = GetParam();
    setenv("OMP_NUM_THREADS", "1", 1);

    // The first call's time in a fresh process spans the forks; the limit of
    // a child's wait is far above any call's time, and never below 10 s.
    const std::vector<std::string> times = run_driver("time " + kind);
    ASSERT_EQ(times.size(), 2u) << "the driver could not time a " << kind << " call";
    const double first_us = std::atof(times[0].c_str());
    const double slowest_us = std::max(first_us, std::atof(times[1].c_str()));
    const int limit_s = std::max(10, int(std::ceil(1000.0 * slowest_us / 1e6)));
    const double span_us = 1.5 * first_us;

    const int processes = kForksPerKind / kForksPerProcess;
    int ok = 0;
    std::vector<std::string> failures;
    for (int p = 0; p < processes; ++p) {
        std::string arguments = "fork " + kind + " " + std::to_string(limit_s);
        for (int f = 0; f < kForksPerProcess; ++f) {
            // The processes' forks interleave: together they cover the span evenly.
            const double at = (f + (p + 0.5) / processes) / kForksPerProcess;
            arguments += " " + std::to_string(static_cast<long long>(at * span_us));
        }
        const std::vector<std::string> ends = run_driver(arguments);
        if (ends.size() != std::size_t(kForksPerProcess)) {
            failures.push_back("a driver process failed");
            continue;
        }
        for (const std::string& end : ends) {
            if (end == "ok")
                ++ok;
            else
                failures.push_back(end);
        }
    }
    EXPECT_EQ(ok, kForksPerKind) << std::count(failures.begin(), failures.end(), "hung")
                                 << " children hung (limit " << limit_s << " s, first call "
                                 << first_us << " us); first failure: "
                                 << (failures.empty() ? "" : failures.front());
}

INSTANTIATE_TEST_SUITE_P(EachKind, ForkDuringFirstCall,
                         ::testing::Values("expectation", "gradient", "noisy", "decompositions",
                                           "transpilation"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// With two OpenMP threads on two CPUs the first call hands its work to a
// team thread, and makes the dispatcher of the team threads as it does. A
// child forked while the dispatcher is made must not wait for its making:
// it runs its calls on its own thread. Each process forks at every
// allocation of its first call's thread, the dispatcher's own among them,
// and each child makes the call again.
TEST(ForkDuringFirstTeamCall, NoChildWaitsForever) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "the sanitizer runtime's locks are not fork-safe";
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    if (CPU_COUNT(&mask) < 2) GTEST_SKIP() << "one CPU: the work never leaves the calling thread";
    setenv("OMP_NUM_THREADS", "2", 1);

    // The forks' steps are the same in each process; the repeats cover a
    // fork that had to wait for a lock the call held, and was made later.
    constexpr int kProcesses = 5;
    constexpr int kLimitS = 20;
    int ok = 0, forks = 0;
    std::vector<std::string> failures;
    for (int p = 0; p < kProcesses && failures.empty(); ++p) {
        std::vector<std::string> ends = run_driver("allocations team " + std::to_string(kLimitS));
        ASSERT_FALSE(ends.empty()) << "a driver process failed";
        EXPECT_EQ(ends.back(), "handed") << "the first call's work stayed on its thread";
        ends.pop_back();
        forks += int(ends.size());
        for (const std::string& end : ends) {
            if (end == "ok")
                ++ok;
            else
                failures.push_back(end);
        }
    }
    EXPECT_GE(forks, kProcesses) << "no fork met the first call";
    EXPECT_EQ(ok, forks) << std::count(failures.begin(), failures.end(), "hung")
                         << " children hung (limit " << kLimitS
                         << " s); first failure: " << (failures.empty() ? "" : failures.front());
}
