// A process that forks after the library has started threads: the child
// computes on one thread, and the parent keeps its teams. The machine's load
// is made up (every CPU free), so that the team sizes are known exactly.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

#include "Core/QuantumMachine/TeamDispatch.h"
#include "Core/QuantumMachine/ThreadPolicy.h"
#include "support/FedLoad.h"
#include "support/InChild.h"

namespace threading = Tavro3::threading;
namespace detail = Tavro3::threading::detail;

namespace {

// The team a caller gets once the teams of earlier callers no longer count.
threading::Team team_after_a_pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * threading::kCallerHoldMs));
    return threading::current_team();
}

// The thread that runs a call handed to the team threads.
pid_t thread_of_a_call() {
    pid_t ran_on = 0;
    threading::run_on_team_thread([&] { ran_on = detail::this_thread_id(); });
    return ran_on;
}

}  // namespace

TEST(ForkedChild, TheChildRunsOnOneThreadAndTheParentKeepsItsTeam) {
    const int full = std::min(threading::wanted_threads(), threading::affinity_cpus());
    if (full < 2) GTEST_SKIP() << "one thread or one CPU: no team to keep";
    const test_support::FedLoad idle;  // every CPU free
    // A call on a team thread: the library has started threads.
    ASSERT_NE(thread_of_a_call(), detail::this_thread_id());
    ASSERT_EQ(team_after_a_pause().size, full);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);  // a hang ends the child, and the test fails
        EXPECT_TRUE(detail::in_forked_child());
        const threading::Team team = team_after_a_pause();
        EXPECT_EQ(team.size, 1);
        EXPECT_FALSE(team.small_loops);
        EXPECT_EQ(threading::loop_threads(std::size_t(1) << 24), 1);
        EXPECT_EQ(thread_of_a_call(), detail::this_thread_id());
        support::exit_with_failures();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (on its stderr)";

    // The parent is no forked child: its calls still take the team threads
    // and a full team.
    EXPECT_FALSE(detail::in_forked_child());
    EXPECT_EQ(team_after_a_pause().size, full);
    EXPECT_NE(thread_of_a_call(), detail::this_thread_id());
}
