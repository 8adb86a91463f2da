// The reading of the room that small checks under an address-space limit
// reuse for a millisecond, and the sequence count it is stored under. A
// reading is reused: a small check then costs no read of the room, which
// takes longer than the call. A forked child forgets its parent's reading,
// and a check that finds another reading stored while it read the last one,
// or one being stored as it starts, reads the room afresh.
// The readings' clock is stopped (moved on only where a test says), and the
// user's own code maps beside the library (which does not see it), so that
// only a reused reading lets through a request the room no longer holds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/LargeBlocks.h"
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

// The room a test starts with, what is then taken from it, and a request
// between the two: a reading of the whole room holds the request with the
// spares' floor (and a calling thread's arena) beyond it, the room left
// does not hold it.
constexpr double kRoom = 420 * kMiB;
constexpr double kTaken = 370 * kMiB;
constexpr double kRequest = 60 * kMiB;

// Stops the clock, limits the room to kRoom and reads it with a small check.
void read_the_room() {
    internal::set_room_clock_for_testing(&stopped_clock);
    ASSERT_TRUE(support::limit_room(std::uint64_t(kRoom)));
    ASSERT_TRUE(let_through(kMiB));
}

TEST(RoomSequence, ASmallCheckWithinTheMillisecondReusesTheReading) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        read_the_room();
        map_outside(kTaken);
        EXPECT_TRUE(let_through(kRequest)) << "the room was read again for a small check";
        // The room itself no longer holds the request: read afresh once the
        // reading is a millisecond old, it is refused.
        g_now += 1000;
        EXPECT_FALSE(let_through(kRequest));
    });
}

TEST(RoomSequence, AForkedChildReadsTheRoomAfresh) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        read_the_room();
        map_outside(kTaken);
        support::in_forked_child([] {
            EXPECT_FALSE(let_through(kRequest)) << "the child trusted its parent's reading";
        });
        // The parent still trusts its reading, as the child would have.
        EXPECT_TRUE(let_through(kRequest));
    });
}

// A reader trusts the stored room it loaded only while the count is still
// the one it started from: a reading stored meanwhile changes the fields
// that tell whether that room holds, and an old room would pass for the new
// reading's. Here a small check is held once it has loaded the room read
// before the library mapped a large block, and a reading taken since the
// mapping is stored; the check must then read the room afresh.
std::atomic<int> g_stored{0};
void store_another_reading() {
    internal::set_block_hook_for_testing(internal::BlockHookPoint::kRoomFields, nullptr);
    recent_address_space_room();
    ++g_stored;
}

TEST(RoomSequence, AReadingStoredWhileAnotherIsReadIsNotMixedWithIt) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        read_the_room();
        allocate_block(std::size_t(kTaken));
        internal::set_block_hook_for_testing(internal::BlockHookPoint::kRoomFields, &store_another_reading);
        EXPECT_FALSE(let_through(kRequest))
            << "the room read before the library mapped was trusted with a later reading";
        EXPECT_EQ(g_stored.load(), 1);
    });
}

// A reader that starts while another thread is storing its reading (the
// count odd) reads the room afresh: the fields it would load may be part
// old and part new. Here the writer, a reading taken since the library
// mapped a large block, is held once it has made the count odd; a small
// check then starts and would load the room read before the mapping; the
// writer, let go, stores the new generation and is held again before it
// makes the count even; the check then loads that generation, which would
// pass the old room for a reading taken since the mapping.
support::Signal g_claimed, g_go_store, g_fields_stored, g_go_release;
std::thread::id g_writer;

void hold_claimed_writer() {
    if (std::this_thread::get_id() != g_writer) return;
    g_claimed.raise();
    g_go_store.wait();
}

void hold_stored_writer() {
    if (std::this_thread::get_id() != g_writer) return;
    g_fields_stored.raise();
    g_go_release.wait();
}

// A thread that reads the room afresh and stores its reading, held once
// it has made the count odd.
std::thread start_a_held_writer() {
    internal::set_block_hook_for_testing(internal::BlockHookPoint::kRoomClaimed, &hold_claimed_writer);
    std::thread writer([] {
        g_writer = std::this_thread::get_id();
        recent_address_space_room();
    });
    g_claimed.wait();
    return writer;
}

// Lets the writer store and release its reading, and waits for it.
void let_go(std::thread& writer) {
    g_go_store.raise();
    g_go_release.raise();
    writer.join();
}

// Run by the check once it has loaded the stored room: the writer stores.
void let_the_writer_store() {
    g_go_store.raise();
    g_fields_stored.wait();
}

TEST(RoomSequence, ACheckStartedWhileAReadingIsStoredReadsTheRoomAfresh) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        read_the_room();
        allocate_block(std::size_t(kTaken));
        internal::set_block_hook_for_testing(internal::BlockHookPoint::kRoomStored, &hold_stored_writer);
        std::thread writer = start_a_held_writer();
        internal::set_block_hook_for_testing(internal::BlockHookPoint::kRoomFields, &let_the_writer_store);
        EXPECT_FALSE(let_through(kRequest))
            << "the room read before the library mapped was trusted while a later reading was stored";
        let_go(writer);
    });
}

// A child forked while a thread of its parent stores a reading starts with
// a count of its own: kept odd, it would never store a reading, and every
// small check of the child would read the room afresh.
TEST(RoomSequence, AChildForkedWhileAReadingIsStoredStoresItsOwn) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        internal::set_room_clock_for_testing(&stopped_clock);
        ASSERT_TRUE(support::limit_room(std::uint64_t(4 * kRoom)));
        std::thread writer = start_a_held_writer();
        support::in_forked_child([] {
            read_the_room();
            map_outside(kTaken);
            EXPECT_TRUE(let_through(kRequest)) << "the child stored no reading: it kept its parent's odd count";
        });
        let_go(writer);
    });
}

}  // namespace
