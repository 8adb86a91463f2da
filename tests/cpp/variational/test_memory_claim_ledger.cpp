// The ledger of a call's large blocks under an address-space limit: each
// byte is weighed once, in the process's size while a block is mapped and in
// the call's claim while it is not. A block the call maps outside its
// reservation is noted taken of its claim once, and given back once when it
// is freed, whether it is unmapped or kept as a spare; a block mapped before
// a later check of the call and freed after it leaves the claim that check
// noted whole; a block of the length its states were reserved at is never
// noted, as the claim never counted it. Each case runs the first call's
// steps, then checks a second call beside it: one that fits beside the
// first call's claim is let through, one that only fits in room the first
// call will map again is refused. A check made while a block is being
// freed weighs it too, whether it is held there between its reading of the
// claims and its reading of the room, or the free is held between giving the
// block back and unmapping it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/LargeBlocks.h"
#include "Variational/ThreadStartMemory.h"
#include "support/AddressSpaceLimit.h"
#include "support/InChild.h"
#include "support/RoomChecks.h"

namespace {

using namespace Tavro3;
using support::let_through;
using support::Signal;

constexpr double kMiB = 1024.0 * 1024;

// A call whose steps the calling thread runs in the call's claim, one at a
// time, between the checks of other calls.
class Call {
public:
    ~Call() {
        threading::detail::release_reservation(claim_);
        std::lock_guard<std::mutex> lock(threading::detail::claim_registry().mutex());
        threading::detail::claim_registry().forget(claim_);
    }

    // Its check of a request for `bytes`, `states` of `state` bytes among them.
    void check(double bytes, int states = 0, double state = 0.0) {
        threading::AdoptedClaim adopted(&claim_);
        check_team_memory(
            "first", 0, [bytes](int) { return bytes; }, [] { return std::string("blocks"); },
            states, state);
    }
    void* map(double bytes) {
        threading::AdoptedClaim adopted(&claim_);
        void* block = allocate_block(std::size_t(bytes));
        std::memset(block, 1, 4096);
        return block;
    }
    void free(void* block, double bytes) {
        threading::AdoptedClaim adopted(&claim_);
        free_block(block, std::size_t(bytes));
    }

private:
    threading::Claim claim_;
};

// A room above the process's size now of `bytes`, or a test failure.
void room(double bytes) { ASSERT_TRUE(support::limit_room(std::uint64_t(bytes))); }

// Blocks of 16 MiB, at most a spare's size. In every case the first call
// will still take 16.5 MiB beside what is mapped (its claim's outstanding
// bytes, slack included) and the room beside what is mapped is 48 MiB: a
// second call fits up to some 31 MiB. A ledger that misses the first call's
// block finds 16 MiB more; one that counts it twice finds 16 MiB less.
constexpr double kBlock = 16.0 * kMiB;
constexpr double kFits = 24.0 * kMiB;
constexpr double kShort = 38.0 * kMiB;

TEST(ClaimLedger, ACallsBlocksAreWeighedOnceInTheSizeOrInItsClaim) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    struct Case {
        const char* label;
        std::function<void(Call&)> first;
    };
    const std::vector<Case> cases = {
        // Claimed for two blocks, it holds one.
        {"a block mapped and held",
         [](Call& call) {
             room(64 * kMiB);
             call.check(2 * kBlock);
             call.map(kBlock);
         }},
        // A call that maps a block per shot, between two shots: the block is
        // out of the size and back in the claim.
        {"a block freed and unmapped",
         [](Call& call) {
             room(48 * kMiB);  // below the spares' floor: nothing is kept
             call.check(kBlock);
             call.free(call.map(kBlock), kBlock);
         }},
        // The spare is in the size, and room too for the checks, which hand
        // it back where they need it.
        {"a block freed and kept as a spare",
         [](Call& call) {
             room(300 * kMiB);
             call.check(kBlock);
             call.free(call.map(kBlock), kBlock);
             ASSERT_EQ(spare_block_bytes(), std::size_t(kBlock));
             room(32 * kMiB);
         }},
        // The later check notes a new claim with nothing taken of it; the
        // block it found mapped was in the room it read.
        {"a block mapped before a later check of the call and freed after it",
         [](Call& call) {
             room(48 * kMiB);
             call.check(kBlock);
             void* block = call.map(kBlock);
             call.check(kBlock);
             call.free(block, kBlock);
         }},
        // Its state comes from the spare an earlier call left, outside the
        // reservation its check made; its claim counts its other 16 MiB.
        {"a state of the reserved length taken from a spare",
         [](Call& call) {
             room(300 * kMiB);
             free_block(allocate_block(std::size_t(kBlock)), std::size_t(kBlock));
             ASSERT_EQ(spare_block_bytes(), std::size_t(kBlock));
             room(64 * kMiB);
             call.check(2 * kBlock, 1, kBlock);
             call.map(kBlock);
             ASSERT_EQ(spare_block_bytes(), 0u);
         }},
    };
    for (const Case& c : cases) {
        for (const bool fits : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (fits ? ", a second call that fits"
                                                      : ", a second call that does not"));
            support::in_child([&] {
                Call call;
                c.first(call);
                if (fits)
                    EXPECT_TRUE(let_through(kFits)) << "refused with room to spare";
                else
                    EXPECT_FALSE(let_through(kShort))
                        << "let through on room the first call will map again";
            });
        }
    }
}

// A readings' clock that stands still, and holds the thread that asks for
// `held_thread` the first time that thread asks: a small request's check
// asks once it has read the claims, before it reads the room.
struct HoldingClock {
    static inline thread_local bool held_thread = false;
    static inline bool done = false;
    static inline Signal* holding = nullptr;
    static inline Signal* go_on = nullptr;

    static std::int64_t now() {
        if (held_thread && !done) {
            done = true;
            holding->raise();
            go_on->wait();
        }
        return 1000000;
    }
};

// A block the first call frees while the second call's check has read the
// claims and not yet the room: the room the check reads lacks the block,
// which the first call's claim counts again once it is given back, so the
// check must weigh the claim as it is after the room is read too.
TEST(ClaimLedger, ABlockFreedWhileACheckReadsTheRoomIsWeighed) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        alarm(60);  // a check that never asks the clock ends the child, and the test fails
        Signal started, go, holding, go_on;
        HoldingClock::holding = &holding;
        HoldingClock::go_on = &go_on;
        bool through = true;
        // The second call's thread starts (its stack, its allocator arena)
        // before the limit, so that the room holds the calls alone.
        std::thread second([&] {
            void* volatile warm = std::malloc(64);
            std::free(warm);
            HoldingClock::held_thread = true;
            started.raise();
            go.wait();
            through = let_through(kShort);
        });
        started.wait();
        room(48 * kMiB);
        Call call;
        call.check(kBlock);
        void* block = call.map(kBlock);
        internal::set_room_clock_for_testing(&HoldingClock::now);
        go.raise();
        holding.wait();
        call.free(block, kBlock);
        go_on.raise();
        second.join();
        internal::set_room_clock_for_testing(nullptr);
        EXPECT_FALSE(through) << "let through on room the first call will map again";
    });
}

// A check made while the first call's block is being handed back to the
// system, once its claim has it back and before it is unmapped: the block is
// in the process's size and in the claim, and weighed twice rather than not
// at all. The check is made on the freeing thread, out of the first call's
// claim, as another thread's would be at that point.
struct CheckAtUnmap {
    static inline bool through = true;
    static inline int calls = 0;

    static void check() {
        ++calls;
        threading::AdoptedClaim none(nullptr);
        through = let_through(kShort);
    }
};

TEST(ClaimLedger, ABlockIsGivenBackBeforeItIsUnmapped) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        room(48 * kMiB);
        Call call;
        call.check(kBlock);
        void* block = call.map(kBlock);
        internal::set_block_hook_for_testing(internal::BlockHookPoint::kUnmap, &CheckAtUnmap::check);
        call.free(block, kBlock);
        internal::set_block_hook_for_testing(internal::BlockHookPoint::kUnmap, nullptr);
        ASSERT_EQ(CheckAtUnmap::calls, 1);
        EXPECT_FALSE(CheckAtUnmap::through) << "the block was missed by a check as it was unmapped";
        // Once it is unmapped, weighed once.
        EXPECT_TRUE(let_through(kFits));
    });
}

}  // namespace
