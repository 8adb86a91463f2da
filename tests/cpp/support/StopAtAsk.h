#pragma once
// A cancellation check that stops a run at a chosen check_cancelled() call:
// each ask sleeps past the poll interval (and the coarse clock's resolution),
// so that every later call asks again, and the check says stop from its
// `stop_at`-th ask on. Counting the checks of a loop this way shows where
// it stops, for example after some gates of an append went in.
#include <chrono>
#include <thread>

#include "Core/QuantumCircuit/Cancellation.h"

namespace test_support {

struct StopAtAsk {
    static inline int asks = 0;
    static inline int stop_at = 0;

    static bool check() {
        std::this_thread::sleep_for(2 * Tavro3::kCancellationPollInterval);
        return ++asks >= stop_at;
    }

    // Counts from zero and stops at ask `n`.
    static void arm(int n) {
        asks = 0;
        stop_at = n;
    }
};

}  // namespace test_support
