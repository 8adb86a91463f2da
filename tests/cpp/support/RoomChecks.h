#pragma once
// Helpers of the tests that weigh requests under an address-space limit: a
// stopped clock for the room readings, a small request checked in a call of
// its own, address space taken as the user's own code would take it, and a
// signal between two threads.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/CallClaims.h"
#include "Variational/ThreadStartMemory.h"

namespace support {

// The time the room readings are told (microseconds): moved on only where a
// test says, so that no reading grows old by itself.
inline std::atomic<std::int64_t> g_now{1000000};
inline std::int64_t stopped_clock() { return g_now.load(); }

// Whether a check of a request for `bytes` (no team, no states) lets it
// through, in a call of its own.
inline bool let_through(double bytes) {
    Tavro3::threading::CallClaim scope;
    try {
        Tavro3::check_team_memory("request", 0, [bytes](int) { return bytes; },
                                  [] { return std::string("a block"); });
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Takes `bytes` of address space as the user's own code would, beside the
// library, which does not see it.
inline void map_outside(double bytes) {
    void* taken = mmap(nullptr, std::size_t(bytes), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(taken, MAP_FAILED);
}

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

}  // namespace support
