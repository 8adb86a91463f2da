// Cooperative cancellation: long runs stop when the check of their thread says
// so, pass through failure handlers, and leave every object usable.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <omp.h>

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
    check_cancelled();
    EXPECT_EQ(g_asked, 1);
    check_cancelled();  // within the poll interval: not asked again
    EXPECT_EQ(g_asked, 1);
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
    // The outer scope's check is back, with its poll time.
    EXPECT_NO_THROW(check_cancelled());
    EXPECT_EQ(g_asked, 2);
}
