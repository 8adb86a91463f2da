// Cooperative cancellation: long runs stop when the check of their thread says
// so, pass through failure handlers, and leave every object usable.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <omp.h>
#include <time.h>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Variational/Expectation.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"
#include "support/StopAtAsk.h"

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

// Appends stopped half way, once their first gate has gone in: the circuit
// keeps its gates, qubits and placeholders, and computes as before. The stop
// comes at the second gate of each append's loop; appending a circuit asks
// once per gate of its expansion first.
TEST_F(Cancellation, AppendsStoppedHalfWayLeaveTheCircuitAsItWas) {
    using test_support::StopAtAsk;
    vqc.set_Param(Idx{2});
    const auto b = vqc.Param(Idx{1});
    QCircuit fixed;
    fixed.append(X(2));
    fixed.append(Y(3));
    fixed.append(Z(4));
    VariationalQuantumCircuit sub;
    sub.set_Param(Idx{1});
    const auto s0 = sub.Param(Idx{0});
    sub << RY(2, s0) << X(3) << RZ(4, s0);
    const double angles[2] = {0.3, 0.7};
    const auto reference = vqc.get_gradients_and_expectation(angles, z0);
    const OrmelTemplate& tmpl = *vqc.circuit_template();
    const std::string text = tmpl.to_string();
    const std::vector<Qubit> qubits = vqc.qubits();
    const std::set<std::size_t> placeholders = tmpl.placeholders();

    struct Case {
        std::string name;
        int stop_at;
        std::function<void()> append;
    };
    const std::vector<Case> cases = {
        {"<< circuit", 3 + 2, [&] { vqc << fixed; }},
        {"append", 2, [&] { vqc.append(sub, {{s0, b}}); }},
        {"append of itself", 2, [&] { vqc.append(vqc, {{vqc.Param(Idx{0}), b}, {b, b}}); }},
    };
    for (const Case& c : cases) {
        {
            StopAtAsk::arm(c.stop_at);
            CancellationScope scope(&StopAtAsk::check);
            EXPECT_THROW(c.append(), Cancelled) << c.name;
            EXPECT_EQ(StopAtAsk::asks, c.stop_at) << c.name;
        }
        EXPECT_EQ(tmpl.to_string(), text) << c.name;
        EXPECT_EQ(vqc.qubits(), qubits) << c.name;
        EXPECT_EQ(tmpl.placeholders(), placeholders) << c.name;
        const auto again = vqc.get_gradients_and_expectation(angles, z0);
        EXPECT_EQ(again.expectation_val(), reference.expectation_val()) << c.name;
        EXPECT_EQ(again.gradients(), reference.gradients()) << c.name;
    }
    // Without a scope every append goes through whole.
    for (const Case& c : cases) c.append();
    EXPECT_EQ(tmpl.size(), 3u + 3u + 3u + 9u);
    EXPECT_EQ(vqc.qubits(), (std::vector<Qubit>{0, 1, 2, 3, 4}));
}
