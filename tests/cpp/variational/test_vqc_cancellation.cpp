// Cooperative cancellation: long runs stop when the check of their thread says
// so, pass through failure handlers, and leave every object usable.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include <omp.h>
#include <time.h>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Variational/Expectation.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"

using namespace Tavro3;
using Idx = std::vector<std::size_t>;

namespace {

int g_asked = 0;
bool always_stop() {
    ++g_asked;
    return true;
}
bool never_stop() {
    ++g_asked;
    return false;
}

// Whether a check asked just after `asked_at` may have been asked again by
// now: only once a poll interval has passed on the coarse clock, which lags
// the steady clock by up to its resolution. A loaded machine may stall the
// test between two calls for longer than that; only shorter gaps are judged.
bool interval_may_have_passed(std::chrono::steady_clock::time_point asked_at) {
    timespec resolution{};
    clock_getres(CLOCK_MONOTONIC_COARSE, &resolution);
    const auto lag = std::chrono::seconds(resolution.tv_sec) + std::chrono::nanoseconds(resolution.tv_nsec);
    return std::chrono::steady_clock::now() - asked_at + lag >= kCancellationPollInterval;
}

struct Cancellation : ::testing::Test {
    void SetUp() override {
        g_asked = 0;
        vqc.set_Param(Idx{1});
        vqc << H(1) << RX(0, vqc.Param(Idx{0})) << CNOT(0, 1);
    }
    VariationalQuantumCircuit vqc;
    Hamiltonian z0{{{"Z0", 1.0}}};
    const double angle[1] = {0.3};
};

}  // namespace

TEST_F(Cancellation, StoppedRunsLeaveTheObjectsUsable) {
    {
        CancellationScope scope(&always_stop);
        EXPECT_THROW(vqc.get_gradients_and_expectation(angle, z0), Cancelled);
        EXPECT_THROW(vqc(angle, {1}), Cancelled);
        // The GPU fallback handles failures, not a cancellation.
        EXPECT_THROW(expectation_with_backend(QProg(vqc(angle, {1}).circuits().at(0)), z0, 1,
                                              NoiseModel(), 1, "GPU"),
                     Cancelled);
    }
    EXPECT_GT(g_asked, 0);
    const auto res = vqc.get_gradients_and_expectation(angle, z0);
    EXPECT_NEAR(res.expectation_val(), std::cos(0.3), 1e-12);
    EXPECT_NEAR(res.gradients().at(0), -std::sin(0.3), 1e-12);
}

TEST_F(Cancellation, OnlyThreadsWithAScopeOutsideParallelRegionsAreAsked) {
    EXPECT_NO_THROW(check_cancelled());  // no scope
    CancellationScope outer(&never_stop);
    const auto first_ask = std::chrono::steady_clock::now();
    check_cancelled();
    EXPECT_EQ(g_asked, 1);
    check_cancelled();  // within the poll interval: not asked again
    if (!interval_may_have_passed(first_ask)) EXPECT_EQ(g_asked, 1);
    const int outer_asks = g_asked;
    {
        CancellationScope inner(&always_stop);  // asks at once
        EXPECT_THROW(check_cancelled(), Cancelled);
        bool thrown = false;
#pragma omp parallel num_threads(2) reduction(|| : thrown)
        {
            try {
                check_cancelled();
            } catch (const Cancelled&) {
                thrown = true;
            }
        }
        EXPECT_FALSE(thrown);
    }
    EXPECT_EQ(g_asked, outer_asks + 1);
    // The outer scope's check is back, with its poll time: still not asked
    // again within the interval of its only ask.
    EXPECT_NO_THROW(check_cancelled());
    if (outer_asks == 1 && !interval_may_have_passed(first_ask)) EXPECT_EQ(g_asked, 2);
}
