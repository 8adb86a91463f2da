// A child forked while another thread holds a process-wide lock can take
// that lock: the fork waits for the holder, and the child finds each lock
// free. Each case holds one lock on a thread, forks from the main thread
// while it is held, and runs in the child an operation that takes the lock;
// a child that hangs is ended by the forked-child helper's alarm.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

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
    // Holds the lock until a while after the main thread starts to fork: the
    // fork then finds it held, and must wait for it.
    std::thread holder([&] {
        lock->lock(lock->object);
        held = true;
        while (!forking) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lock->unlock(lock->object);
    });
    while (!held) std::this_thread::yield();
    forking = true;
    support::in_forked_child(c.operation);
    holder.join();
    c.operation();  // the parent goes on too
}

INSTANTIATE_TEST_SUITE_P(EachLock, ProcessLocks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LockCase>& info) {
                             return std::string(info.param.name);
                         });
