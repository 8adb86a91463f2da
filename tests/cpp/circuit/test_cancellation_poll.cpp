// How often a long run asks its cancellation check: about once per poll
// interval, however fast the calls before came.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Core/QuantumCircuit/Cancellation.h"

using namespace Tavro3;

namespace {

int g_asked = 0;
bool g_stop = false;
bool count_and_answer() {
    ++g_asked;
    return g_stop;
}

}  // namespace

// A run that first makes many fast calls (copying a large circuit, say) and
// then slow ones (passes over a large state) still stops within a few poll
// intervals of the request: the fast calls leave no delay behind them.
TEST(CancellationPoll, SlowCallsAfterFastOnesAreStillAsked) {
    g_asked = 0;
    g_stop = false;
    CancellationScope scope(&count_and_answer);
    for (int i = 0; i < 1000000; ++i) check_cancelled();
    EXPECT_GE(g_asked, 1);
    g_stop = true;
    const auto slow_call = std::chrono::milliseconds(5);
    int slow_calls = 0;
    EXPECT_THROW(
        {
            for (; slow_calls < 200; ++slow_calls) {
                std::this_thread::sleep_for(slow_call);
                check_cancelled();
            }
        },
        Cancelled);
    // One poll interval is four such calls; a delay that grew with the fast
    // calls would take dozens.
    EXPECT_LE(slow_calls, 12);
    // Once stopped, every later call in the scope throws at once.
    EXPECT_THROW(check_cancelled(), Cancelled);
}

// Fast calls ask the check about once per poll interval, not once a call:
// however long a million calls take, they ask at most once for each interval
// that passed, besides the first ask and one for the coarse clock's
// resolution; and a call made once an interval has passed asks again.
TEST(CancellationPoll, FastCallsAskAboutOncePerInterval) {
    using Clock = std::chrono::steady_clock;
    g_asked = 0;
    g_stop = false;
    CancellationScope scope(&count_and_answer);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 1000000; ++i) check_cancelled();
    const double intervals = std::chrono::duration<double>(Clock::now() - start) / kCancellationPollInterval;
    EXPECT_GE(g_asked, 1);
    EXPECT_LE(g_asked, intervals + 3) << intervals << " intervals";
    const int asked = g_asked;
    std::this_thread::sleep_for(2 * kCancellationPollInterval);
    check_cancelled();
    EXPECT_EQ(g_asked, asked + 1);
}
