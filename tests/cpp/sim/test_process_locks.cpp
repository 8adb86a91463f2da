// A child forked while another thread holds a process-wide lock can take
// that lock: the fork waits for the holder, and the child finds each lock
// free. Each case holds one lock on a thread, forks from the main thread
// while it is held, and runs in the child an operation that takes the lock;
// a child that hangs is ended by the forked-child helper's alarm. The holder
// changes what it guards in two steps: a child that finds the change half
// made was forked while the lock was held, not after its holder let go.
// Then two locks held one inside the other, as the free-CPU estimate's
// sample holds its own and takes the team threads' inside it: the fork
// handler must take them in the same order, or the fork waits for ever.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/UniqueName.h"
#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/FreeCpus.h"
#include "Core/QuantumMachine/ProcessLocks.h"
#include "Core/QuantumMachine/QResult.h"
#include "Core/QuantumMachine/TeamThreads.h"
#include "GPUQVM/ReservationTable.h"
#include "support/InChild.h"

namespace locks = Tavro3::process_locks;
namespace detail = Tavro3::threading::detail;

namespace {

struct LockCase {
    const char* name;
    locks::Rank rank;
    std::function<void()> operation;  // takes the lock
};

const LockCase kCases[] = {
    {"CallClaims", locks::Rank::kCallClaims,
     [] {
         std::lock_guard<std::mutex> lock(detail::claim_registry().mutex());
         EXPECT_EQ(detail::claim_registry().other_calls(nullptr), 0);
     }},
    {"FreeCpus", locks::Rank::kFreeCpus, [] { detail::free_cpus().use_readings(); }},
    {"TeamThreads", locks::Rank::kTeamThreads,
     [] { EXPECT_GE(detail::team_threads().members(), 0); }},
    {"GpuTable", locks::Rank::kGpuTable,
     [] { EXPECT_FALSE(gpu_table::table_name().empty()); }},
    {"ShotRecord", locks::Rank::kShotRecord,
     [] {
         Tavro3::QResult result;
         result.set_cbit_val(0, true);
         result.record_shot();
         EXPECT_EQ(result.shots, 1u);
     }},
    {"UniqueNames", locks::Rank::kUniqueNames,
     [] {
         const Tavro3::QCircuit circuit;  // its constructor takes the lock
         EXPECT_NE(Tavro3::make_unique_name("fork"), Tavro3::make_unique_name("fork"));
     }},
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

// The first lock registered under `rank`; null when none is.
const locks::ProcessLock* registered_lock(locks::Rank rank) {
    for (int i = 0; i < locks::detail::registered_count(); ++i)
        if (locks::detail::registered(i).rank == rank) return &locks::detail::registered(i);
    return nullptr;
}

class ProcessLocks : public ::testing::TestWithParam<LockCase> {};

}  // namespace

TEST_P(ProcessLocks, AChildForkedWhileAnotherThreadHoldsTheLockCanTakeIt) {
    const LockCase& c = GetParam();
    const locks::ProcessLock* lock = registered_lock(c.rank);
    ASSERT_NE(lock, nullptr) << c.name << " is not registered";
    c.operation();  // whatever the operation makes on first use is made

    std::atomic<bool> held{false};
    std::atomic<bool> forking{false};
    // What the lock guards, as a shot's record: the shot count, then the
    // outcome's count, changed one after the other under the lock.
    Tavro3::QResult record;
    // Holds the lock until a while after the main thread starts to fork: the
    // fork then finds it held, and must wait for it.
    std::thread holder([&] {
        lock->lock(lock->object);
        ++record.shots;
        held = true;
        while (!forking) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++record.counts["1"];
        lock->unlock(lock->object);
    });
    while (!held) std::this_thread::yield();
    forking = true;
    support::in_forked_child([&] {
        EXPECT_EQ(record.counts["1"], record.shots) << "the fork did not wait for the holder";
        c.operation();
    });
    holder.join();
    c.operation();  // the parent goes on too
}

INSTANTIATE_TEST_SUITE_P(EachLock, ProcessLocks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LockCase>& info) {
                             return std::string(info.param.name);
                         });

namespace {

// Every pair of the registered locks, the earlier rank outside.
std::vector<std::pair<const LockCase*, const LockCase*>> nested_pairs() {
    std::vector<std::pair<const LockCase*, const LockCase*>> pairs;
    for (const LockCase& outer : kCases)
        for (const LockCase& inner : kCases)
            if (outer.rank < inner.rank) pairs.emplace_back(&outer, &inner);
    return pairs;
}

}  // namespace

TEST(ProcessLocksNested, AForkWhileAThreadTakesALaterLockInsideAnEarlierOneEnds) {
    // A thread holds the outer lock as the main thread starts to fork, and
    // takes the inner one a while later. Handlers that take the inner lock
    // first would hold it while they wait for the outer one, whose holder
    // waits for the inner one: the fork would never end. Each pair runs in a
    // child of its own, which the alarm ends if it hangs; the limit is far
    // above the holder's own wait.
    constexpr auto kHold = std::chrono::milliseconds(100);
    constexpr unsigned kLimitSeconds = 100 * kHold.count() / 1000;
    for (const auto& [outer_case, inner_case] : nested_pairs()) {
        SCOPED_TRACE(::testing::Message() << inner_case->name << " inside " << outer_case->name);
        const locks::ProcessLock* outer = registered_lock(outer_case->rank);
        const locks::ProcessLock* inner = registered_lock(inner_case->rank);
        ASSERT_TRUE(outer && inner);
        std::fflush(nullptr);
        const pid_t scenario = fork();
        ASSERT_GE(scenario, 0);
        if (scenario == 0) {
            alarm(kLimitSeconds);
            std::atomic<bool> held{false};
            std::atomic<bool> forking{false};
            std::thread holder([&] {
                outer->lock(outer->object);
                held = true;
                while (!forking) std::this_thread::yield();
                std::this_thread::sleep_for(kHold);
                inner->lock(inner->object);
                inner->unlock(inner->object);
                outer->unlock(outer->object);
            });
            while (!held) std::this_thread::yield();
            forking = true;
            const pid_t child = fork();
            if (child == 0) std::_Exit(0);
            int status = 0;
            const bool reaped = child > 0 && waitpid(child, &status, 0) == child;
            holder.join();
            std::_Exit(reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(scenario, &status, 0), scenario);
        EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
            << "the fork waited for ever";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
}
