// The one way the library starts a thread: as many threads as fit in the
// address-space room, each running its share of the work, and none where no
// thread fits although the system would still give one its stack.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/TeamThreads.h"
#include "Core/QuantumMachine/ThreadStart.h"
#include "support/AddressSpaceLimit.h"
#include "support/InChild.h"
#include "support/ProcessThreads.h"

namespace {

using namespace Tavro3::threading;

// Starts `wanted` threads that each note their index and thread, joins
// them, and returns how many started; `indices` and `threads` get what ran.
int start_and_join(int wanted, std::set<int>& indices, std::set<pid_t>& threads,
                   const ThreadOptions& options = {}) {
    std::mutex m;
    StartedThreads started = start_threads(wanted, [&](int k) {
        std::lock_guard<std::mutex> lock(m);
        indices.insert(k);
        threads.insert(detail::this_thread_id());
    }, options);
    const int count = started.count();
    started.join();
    return count;
}

}  // namespace

TEST(ThreadStart, WithoutALimitEveryThreadStartsUnlessTheSystemRefusesIt) {
    std::set<int> indices;
    std::set<pid_t> threads;
    EXPECT_EQ(start_and_join(3, indices, threads), 3);
    EXPECT_EQ(indices, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads.count(detail::this_thread_id()), 0u);
    EXPECT_EQ(start_and_join(0, indices, threads), 0);

    // A start the system refuses (a stack larger than the address space)
    // counts as a thread that did not start: its work is the caller's. (The
    // sanitizer's own thread bookkeeping is not tried with such a stack.)
    if (!support::kAddressSanitizer) {
        std::set<int> refused;
        ThreadOptions huge;
        huge.min_stack = std::size_t(1) << 47;
        EXPECT_EQ(start_and_join(2, refused, threads, huge), 0);
        EXPECT_TRUE(refused.empty());
    }

    // A detached thread ends on its own.
    std::atomic<bool> ran{false};
    ThreadOptions detached;
    detached.detached = true;
    EXPECT_EQ(start_threads(1, [&](int) { ran = true; }, detached).count(), 1);
    while (!ran) std::this_thread::yield();
}

// Under a limit: only the threads whose stack and arena fit start, the
// threads that would take the room a call of the calling thread has claimed
// included, and none at a room that still holds a stack of its own.
TEST(ThreadStart, OnlyTheThreadsThatFitStart) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        const double thread = new_thread_bytes();
        const int before = support::process_threads();
        std::set<int> indices;
        std::set<pid_t> threads;
        ASSERT_TRUE(support::limit_room(std::uint64_t(0.5 * thread)));
        EXPECT_EQ(start_and_join(4, indices, threads), 0);
        EXPECT_TRUE(indices.empty());
        EXPECT_EQ(support::process_threads(), before);
        // The system still gives a thread its stack there: the room, not a
        // failed start, kept the thread from starting.
        ASSERT_GT(0.5 * thread, 2.0 * detail::kTeamThreadStack);

        ASSERT_TRUE(support::limit_room(std::uint64_t(2.5 * thread)));
        EXPECT_EQ(start_and_join(4, indices, threads), 2);
        EXPECT_EQ(indices, (std::set<int>{0, 1}));

        // A call of the calling thread that claims one thread's room: its
        // own team thread still fits in what is left, a worker only beside it.
        ASSERT_TRUE(support::limit_room(std::uint64_t(2.5 * thread)));
        CallClaim call;
        Claim* claim = detail::claim_of_this_thread();
        claim->bytes = thread;
        {
            std::lock_guard<std::mutex> lock(detail::claim_registry().mutex());
            detail::claim_registry().note(*claim);
        }
        std::set<int> more;
        EXPECT_EQ(start_and_join(4, more, threads), 1);
        ThreadOptions team;
        team.in_callers_claim = true;
        EXPECT_EQ(start_and_join(4, more, threads, team), 2);

        // A claim of part of a thread takes a whole thread's room: 2.3
        // threads of room less a claim of 0.6 or 0.9 of one hold one worker,
        // not the two that the room holds without the claim.
        for (const double part : {0.6, 0.9}) {
            SCOPED_TRACE(part);
            ASSERT_TRUE(support::limit_room(std::uint64_t(2.3 * thread)));
            claim->bytes = part * thread;  // as a later check of the call notes it,
            claim->taken.store(0.0);       // with nothing of it taken yet
            std::set<int> partly;
            EXPECT_EQ(start_and_join(4, partly, threads), 1);
            EXPECT_EQ(partly, (std::set<int>{0}));
        }
    });
}
