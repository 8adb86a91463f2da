// Calls at once under an address-space limit weigh each byte once: what a
// call has mapped of its claim (its states, the threads it started) is part
// of the process's size, which every room is read from, and no longer part
// of the claim the other calls weigh. A call let through keeps the room of
// its states, and the calls checked after it are still refused where the
// room lacks theirs.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/LargeBlocks.h"
#include "Core/QuantumMachine/ThreadStart.h"
#include "Variational/ThreadStartMemory.h"
#include "support/AddressSpaceLimit.h"
#include "support/InChild.h"

namespace {

using namespace Tavro3;

constexpr double kMiB = 1024.0 * 1024;

// Tells one thread that another has reached a point.
class Signal {
public:
    void raise() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// A 21-qubit request's check: two states of 32 MiB and 1 MiB besides.
constexpr double kState = 32.0 * kMiB;
constexpr double kNeed = 2.0 * kState + kMiB;

// Whether a check of such a request by the calling thread lets it through.
bool let_through(const char* request) {
    try {
        check_team_memory(
            request, 21, [](int) { return kNeed; }, [] { return std::string("two states"); }, 2,
            kState);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

TEST(CallsAtOnce, ACallCheckedAfterAnotherMappedItsStatesWeighsThemOnce) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        Signal mapped, checked;
        bool first_ran = false;
        // The first call's thread starts (its stack, its allocator arena)
        // before the limit, so that the room holds the calls alone.
        Signal started, go;
        std::thread first([&] {
            void* volatile warm = std::malloc(64);
            std::free(warm);
            started.raise();
            go.wait();
            threading::CallClaim scope;
            if (!let_through("first")) return mapped.raise();
            first_ran = true;
            void* a = allocate_block(std::size_t(kState));
            void* b = allocate_block(std::size_t(kState));
            std::memset(a, 1, 4096);
            std::memset(b, 1, 4096);
            mapped.raise();
            checked.wait();
            free_block(a, std::size_t(kState));
            free_block(b, std::size_t(kState));
        });
        started.wait();
        // Room for two such calls and a half, not for a third: counted
        // twice, the first call's states left the second 0.6 of its need.
        ASSERT_TRUE(support::limit_room(std::uint64_t(2.6 * kNeed)));
        go.raise();
        mapped.wait();
        EXPECT_TRUE(first_ran);
        {
            threading::CallClaim scope;
            EXPECT_TRUE(let_through("second"));
            // A third call finds the room of neither.
            std::thread([] {
                threading::CallClaim third;
                EXPECT_FALSE(let_through("third"));
            }).join();
        }
        checked.raise();
        first.join();
    });
}

TEST(CallsAtOnce, ThreadsACallStartedAreWeighedOnce) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        const double thread = threading::new_thread_bytes();
        Signal noted, started, done;
        std::atomic<bool> release{false};
        // A call whose claim counts three new threads starts two of them.
        std::thread call([&] {
            void* volatile warm = std::malloc(64);
            std::free(warm);
            threading::CallClaim scope;
            threading::Claim* claim = threading::detail::claim_of_this_thread();
            {
                std::lock_guard<std::mutex> lock(threading::detail::claim_registry().mutex());
                claim->bytes = 3.0 * thread;
                threading::detail::claim_registry().note(*claim);
            }
            noted.raise();
            started.wait();
            threading::ThreadOptions options;
            options.in_callers_claim = true;
            threading::StartedThreads team = threading::start_threads(
                2,
                [&](int) {
                    while (!release.load()) std::this_thread::yield();
                },
                options);
            EXPECT_EQ(team.count(), 2);
            done.raise();
            team.join();
        });
        noted.wait();
        ASSERT_TRUE(support::limit_room(std::uint64_t(4.2 * thread)));
        EXPECT_EQ(threading::new_threads_that_fit(8), 1);
        started.raise();
        done.wait();
        // Their stacks and arenas are in the process's size now, and out of
        // the claim: one more thread still fits, as before they started.
        EXPECT_EQ(threading::new_threads_that_fit(8), 1);
        release = true;
        call.join();
    });
}

}  // namespace
