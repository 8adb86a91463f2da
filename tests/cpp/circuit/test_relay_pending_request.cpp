// A cancellation request pending when a call hands its work to other threads
// stops the call, also when those threads end before the caller first looks.
#include <gtest/gtest.h>

#include "Core/QuantumCircuit/Cancellation.h"

using namespace Tavro3;

namespace {

bool stop_now() { return true; }
bool never_stop() { return false; }

}  // namespace

TEST(CancellationRelay, PendingRequestStopsAWaitWhoseWorkersHaveEnded) {
    int stops = 0;
    {
        CancellationScope scope(&stop_now);
        CancellationRelay relay;
        EXPECT_THROW(relay.wait_until([] { return true; }, [&] { ++stops; }), Cancelled);
        EXPECT_TRUE(relay.stop_requested());
    }
    EXPECT_EQ(stops, 1);
    // Without a request, or without a scope, the same wait just returns.
    CancellationRelay calm;
    calm.wait_until([] { return true; });
    {
        CancellationScope scope(&never_stop);
        calm.wait_until([] { return true; });
    }
    EXPECT_FALSE(calm.stop_requested());
}
