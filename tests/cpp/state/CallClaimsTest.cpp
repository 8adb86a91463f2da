// The threads the library may start under an address-space limit: as many as
// fit beside what the other calls in progress have claimed, never counting
// the calling thread's own claim against it; and a team that grows, or a
// loop's team, gets no more. A forked child starts with no claims and a free
// registry, whatever its parent's threads were doing.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/ThreadPolicy.h"
#include "support/AddressSpaceLimit.h"
#include "support/FedLoad.h"
#include "support/InChild.h"

namespace {

using namespace Tavro3::threading;

// Under the registry's mutex: what every noted claim may still take.
double outstanding(detail::ClaimRegistry& registry) {
    registry.note_outstanding();
    return registry.others_since_noted(nullptr);
}

// A thread that holds a call's claim of `bytes` until told to end.
class OtherCall {
public:
    explicit OtherCall(double bytes)
        : thread_([this, bytes] {
              // The thread's allocator arena, reserved on its first
              // allocation, belongs to the address space it holds from
              // the start, as its stack does.
              void* volatile block = std::malloc(64);
              std::free(block);
              CallClaim scope;
              Claim* claim = detail::claim_of_this_thread();
              {
                  detail::ClaimRegistry& registry = detail::claim_registry();
                  std::lock_guard<std::mutex> lock(registry.mutex());
                  claim->bytes = bytes;
                  registry.note(*claim);
              }
              std::unique_lock<std::mutex> lock(mutex_);
              noted_ = true;
              changed_.notify_all();
              changed_.wait(lock, [this] { return end_; });
          }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return noted_; });
    }
    ~OtherCall() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            end_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool noted_ = false;
    bool end_ = false;
    std::thread thread_;
};

TEST(CallClaims, NewThreadsFitBesideTheOtherCallsClaims) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    EXPECT_EQ(new_threads_that_fit(8), 8);  // no limit
    support::in_child([] {
        const double thread = new_thread_bytes();
        // The other call's thread starts before the limit: its stack is
        // part of the size the room counts from.
        std::optional<OtherCall> other;
        other.emplace(2.0 * thread);
        ASSERT_TRUE(support::limit_room(std::uint64_t(3.5 * thread)));
        EXPECT_EQ(new_threads_that_fit(8), 1);
        EXPECT_EQ(new_threads_that_fit(0), 0);
        {
            // The calling thread's own claim counted its threads already.
            CallClaim mine;
            Claim* claim = detail::claim_of_this_thread();
            claim->bytes = 3.0 * thread;
            {
                std::lock_guard<std::mutex> lock(detail::claim_registry().mutex());
                detail::claim_registry().note(*claim);
            }
            EXPECT_EQ(new_threads_that_fit(8), 1);
        }
        other.reset();
        EXPECT_EQ(new_threads_that_fit(8), 3);
        EXPECT_EQ(new_threads_that_fit(2), 2);
    });
}

TEST(CallClaims, AGrowingTeamGetsOnlyTheThreadsThatFit) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        ASSERT_TRUE(support::limit_room(std::uint64_t(2.5 * new_thread_bytes())));
        // A region of 8 threads opened by a thread that has opened none:
        // the calling thread and the two new ones that fit.
        const int threads = detail::enrol_before_region(8);
        EXPECT_EQ(threads, 3);
        int ran = 0;
#pragma omp parallel num_threads(threads) reduction(+ : ran)
        ran += 1;
        EXPECT_EQ(ran, threads);
        // Those run now: a region of as many starts none.
        EXPECT_EQ(detail::enrol_before_region(3), 3);
    });
}

TEST(CallClaims, ACallsClaimCapsItsTeamAndEndsWithTheCall) {
    {
        CallClaim outer;
        Claim* claim = detail::claim_of_this_thread();
        ASSERT_NE(claim, nullptr);
        claim->team_cap = 1;
        EXPECT_EQ(claimed_team_cap(), 1);
        EXPECT_EQ(wanted_threads(), omp_get_max_threads() < 2 ? omp_get_max_threads() : 1);
        {
            CallClaim inner;  // joins the open claim
            EXPECT_EQ(detail::claim_of_this_thread(), claim);
        }
        EXPECT_EQ(detail::claim_of_this_thread(), claim);
        std::thread([claim] {
            AdoptedClaim adopted(claim);
            EXPECT_EQ(claimed_team_cap(), 1);
        }).join();
    }
    EXPECT_EQ(detail::claim_of_this_thread(), nullptr);
    EXPECT_EQ(claimed_team_cap(), 0);
}


TEST(CallClaims, ALoopsTeamGetsOnlyTheThreadsThatFit) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    if (largest_team() < 3) GTEST_SKIP() << "fewer than 3 threads: no team larger than the room's";
    // Both forms of loop_threads, each in a child whose thread has opened no
    // team: room for one new thread beside the calling one.
    for (const bool requested : {false, true}) {
        support::in_child([requested] {
            const test_support::FedLoad idle;  // every CPU free: the whole team is wanted
            ASSERT_TRUE(support::limit_room(std::uint64_t(1.5 * new_thread_bytes())));
            const std::size_t iterations = std::size_t(1) << 24;
            const int threads = requested ? loop_threads(iterations, 64) : loop_threads(iterations);
            EXPECT_EQ(threads, 2) << (requested ? "with" : "without") << " a requested count";
        });
    }
}


TEST(CallClaims, AForkedChildFindsTheRegistryFreeAndEmpty) {
    detail::ClaimRegistry& registry = detail::claim_registry();
    // Another thread's call holds a claim, and the forking thread its own.
    OtherCall other(1e9);
    CallClaim mine;
    Claim* claim = detail::claim_of_this_thread();
    {
        std::lock_guard<std::mutex> lock(registry.mutex());
        claim->bytes = 1e9;
        registry.note(*claim);
    }
    // A third thread holds the registry's mutex when the fork is asked for,
    // and lets it go a while later: the fork waits for it. The thread then
    // waits, allocating nothing, until the fork is over.
    std::mutex handover;
    std::condition_variable changed;
    bool held = false;
    bool forked = false;
    std::thread holder([&] {
        {
            std::unique_lock<std::mutex> lock(registry.mutex());
            {
                std::lock_guard<std::mutex> told(handover);
                held = true;
            }
            changed.notify_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::unique_lock<std::mutex> told(handover);
        changed.wait(told, [&] { return forked; });
    });
    {
        std::unique_lock<std::mutex> told(handover);
        changed.wait(told, [&] { return held; });
    }
    support::in_forked_child([&] {
        ASSERT_TRUE(registry.mutex().try_lock()) << "the registry's mutex is held in the child";
        EXPECT_EQ(outstanding(registry), 0.0);
        registry.mutex().unlock();
        // The forking thread's call ends in the child (the child ends
        // without unwinding, so the scope ends once): the registry stays
        // empty, and a new claim is noted and forgotten in it.
        EXPECT_FALSE(claim->noted);
        mine.~CallClaim();
        EXPECT_EQ(detail::claim_of_this_thread(), nullptr);
        Claim fresh;
        std::lock_guard<std::mutex> lock(registry.mutex());
        fresh.bytes = 5.0;
        registry.note(fresh);
        EXPECT_EQ(outstanding(registry), 5.0);
        registry.forget(fresh);
        EXPECT_EQ(outstanding(registry), 0.0);
    });
    {
        std::lock_guard<std::mutex> told(handover);
        forked = true;
    }
    changed.notify_all();
    holder.join();
    // In the parent both claims are still noted.
    std::lock_guard<std::mutex> lock(registry.mutex());
    EXPECT_EQ(outstanding(registry), 2e9);
}

}  // namespace
