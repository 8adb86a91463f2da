// A small request under an address-space limit is weighed against a reading
// of the room up to a millisecond old, while that reading leaves it ample
// room, and never against one from before the library last mapped (a block,
// a call's reservation, the stacks and arenas of threads it started, a team
// that grew): another call may reserve or map hundreds of MiB within that
// millisecond. Each case reads the room with a small check, changes it, then
// checks a request that the room no longer holds, which is refused only
// where the room is read afresh. The readings' clock is stopped (moved on
// only where a case says), so that no reading grows old by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Core/QuantumMachine/AddressSpace.h"
#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/LargeBlocks.h"
#include "Core/QuantumMachine/TeamThreads.h"
#include "Core/QuantumMachine/ThreadStart.h"
#include "Variational/ThreadStartMemory.h"
#include "support/AddressSpaceLimit.h"
#include "support/InChild.h"
#include "support/RoomChecks.h"

namespace {

using namespace Tavro3;
using support::g_now;
using support::let_through;
using support::map_outside;
using support::stopped_clock;

constexpr double kMiB = 1024.0 * 1024;

// Run once, by the next check as it has its reading of the room: what
// another thread maps between that reading and the check's weighing.
std::function<void()> g_as_read;
void run_as_read() {
    if (!g_as_read) return;
    const std::function<void()> run = std::move(g_as_read);
    g_as_read = nullptr;
    run();
}

// The work of threads that stay alive (their stacks and arenas mapped) until
// the case is over.
std::atomic<bool> g_release{false};
void park(int) {
    while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Holds a thread the library starts before it reserves its arena, until the
// case lets it go; `g_entered` counts those that went on.
std::atomic<bool> g_hold{true};
std::atomic<int> g_entered{0};
void hold_entry() {
    while (g_hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void enter_and_park(int index) {
    ++g_entered;
    park(index);
}

// Takes all the room but `left` bytes, as the user's own code would.
void leave_room(double left) {
    const double room = double(*threading::address_space_room());
    if (room > left) map_outside(room - left);
}

TEST(RoomReading, ARequestTheRoomNoLongerHoldsIsRefused) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    struct Case {
        const char* label;
        double room;     // when the room is read
        double request;  // checked after `change`
        std::function<void()> change;
    };
    // Another call's claim: a reservation of 300 MiB for its states, or a
    // block of 300 MiB that it has mapped.
    threading::Claim other;
    const auto note_other = [&](double bytes) {
        std::lock_guard<std::mutex> lock(threading::detail::claim_registry().mutex());
        other.bytes = bytes;
        threading::detail::claim_registry().note(other);
    };
    // The room for four new threads (new_thread_bytes: a stack, at least a
    // team thread's, and an arena) while they start at once: each maps twice
    // its arena's length before it trims it to its boundary. How much of
    // that their arenas keep depends on how the threads' starts overlap, so
    // the user's code takes the rest of the room once they have started.
    const double threads_room =
        4 * threading::new_thread_bytes() + 4 * threading::detail::kArenaBytes + 16 * kMiB;
    threading::StartedThreads parked;
    const std::vector<Case> cases = {
        {"another call reserved its states since", 320 * kMiB, 40 * kMiB,
         [&] {
             note_other(0.0);
             ASSERT_EQ(reserve_for_claim(other, 2, std::size_t(150 * kMiB)), 1);
         }},
        {"another call mapped a block of its claim since", 320 * kMiB, 40 * kMiB,
         [&] {
             note_other(300 * kMiB);
             threading::AdoptedClaim adopted(&other);
             allocate_block(std::size_t(300 * kMiB));
         }},
        {"the reading is a millisecond old", 320 * kMiB, 40 * kMiB,
         [] {
             map_outside(300 * kMiB);
             g_now += 1000;
         }},
        {"the reading leaves less than the spares' floor beyond the request", 250 * kMiB,
         40 * kMiB, [] { map_outside(230 * kMiB); }},
        {"the request is large", 420 * kMiB, 100 * kMiB, [] { map_outside(380 * kMiB); }},
        {"the library mapped blocks of less than a huge page since", 320 * kMiB, 40 * kMiB,
         [] {
             for (int k = 0; k < 145; ++k) allocate_block(std::size_t(2 * kMiB) - 4096);
         }},
        // Read under the registry's mutex before the room: a block another
        // call maps and notes taken after the reading is still in its claim.
        {"another call mapped a block of its claim as the room was read", 320 * kMiB, 40 * kMiB,
         [&] {
             note_other(300 * kMiB);
             g_as_read = [&] {
                 threading::AdoptedClaim adopted(&other);
                 allocate_block(std::size_t(300 * kMiB));
             };
             internal::set_block_hook_for_testing(internal::BlockHookPoint::kRecentRoom, &run_as_read);
         }},
        {"a call started threads counted in its claim since", threads_room, 40 * kMiB,
         [&] {
             threading::CallClaim scope;
             threading::Claim& mine = *threading::detail::claim_of_this_thread();
             {
                 std::lock_guard<std::mutex> lock(threading::detail::claim_registry().mutex());
                 mine.bytes = 4 * threading::new_thread_bytes();
                 threading::detail::claim_registry().note(mine);
             }
             threading::ThreadOptions options;
             options.in_callers_claim = true;
             options.min_stack = std::size_t(threading::detail::kTeamThreadStack);
             parked = threading::start_threads(4, &park, options);
             ASSERT_EQ(parked.count(), 4);
             leave_room(16 * kMiB);
         }},
        // A thread outside every claim reserves its arena as it starts, after
        // start_threads has returned: a reading taken in between misses it.
        {"a thread started outside any claim reserved its arena since", threads_room, 40 * kMiB,
         [&] {
             threading::internal::set_thread_entry_hook_for_testing(&hold_entry);
             parked = threading::start_threads(1, &enter_and_park);
             ASSERT_EQ(parked.count(), 1);
             ASSERT_TRUE(let_through(kMiB));  // reads the room, the thread's stack in it
             g_hold = false;
             while (g_entered.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
             leave_room(16 * kMiB);
         }},
        {"a team of the library's grew by four threads since", threads_room, 40 * kMiB,
         [] {
             ASSERT_EQ(threading::detail::enrol_before_region(5), 5);
             leave_room(16 * kMiB);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        support::in_child([&] {
            internal::set_room_clock_for_testing(&stopped_clock);
            ASSERT_TRUE(support::limit_room(std::uint64_t(c.room)));
            ASSERT_TRUE(let_through(kMiB));  // reads the room
            c.change();
            EXPECT_FALSE(let_through(c.request));
            g_release = true;
            parked.join();
        });
    }
}

}  // namespace
