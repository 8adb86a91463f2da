// Diagonal unitaries as uniformly controlled RZ rotations: multiplied back up
// to the global phase, the level layout, and the entry checks.
#include <cmath>
#include <complex>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "CircuitProduct.h"
#include "Utils/UniformlyControlledGates.h"
#include "support/ExpectThrow.h"

namespace {

using Tavro3::GateType;
using Tavro3::QubitVector;
using cd = std::complex<double>;

ref::Mat diagonal_reference(std::size_t n, const QubitVector& qubits, const std::vector<cd>& d) {
    const std::size_t dim = std::size_t(1) << n;
    ref::Mat u = ref::Mat::Zero(dim, dim);
    for (std::size_t x = 0; x < dim; ++x) {
        std::size_t j = 0;
        for (std::size_t p = 0; p < qubits.size(); ++p) j |= ((x >> qubits[p]) & 1) << p;
        u(x, x) = d[j];
    }
    return u;
}

std::vector<cd> random_phases(std::size_t count, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> phase(-M_PI, M_PI);
    std::vector<cd> d(count);
    for (auto& v : d) v = std::polar(1.0, phase(rng));
    return d;
}

TEST(DiagonalDecomposition, RandomDiagonalsMultiplyBackUpToPhase) {
    std::mt19937_64 rng(3);
    for (std::size_t k = 1; k <= 8; ++k) {
        QubitVector q(k);
        std::iota(q.begin(), q.end(), 0);
        std::shuffle(q.begin(), q.end(), rng);
        const auto d = random_phases(std::size_t(1) << k, rng);
        const auto gates = Tavro3::diagonal_decomposition(q, d).expanded_gates();
        EXPECT_LT(decomp_test::distance_up_to_phase(decomp_test::gates_unitary(k, gates),
                                                    diagonal_reference(k, q, d)),
                  1e-9)
            << "k=" << k;
        // Levels with k-1, ..., 0 controls: 2^k - 1 rotations, 2^k - 2 CNOT.
        EXPECT_EQ(decomp_test::count_type(gates, GateType::RZ), (1 << k) - 1);
        EXPECT_EQ(decomp_test::count_type(gates, GateType::CNOT), (1 << k) - 2);
    }
}

TEST(DiagonalDecomposition, SmallLayouts) {
    EXPECT_TRUE(Tavro3::diagonal_decomposition({}, {cd(0, 1)}).expanded_gates().empty());

    // Two entries: one RZ(phi1 - phi0) on q0, the phases in (-pi, pi].
    auto gates = Tavro3::diagonal_decomposition({3}, {cd(-1, 0), std::polar(1.0, -2.5)})
                     .expanded_gates();
    ASSERT_EQ(gates.size(), 1u);
    EXPECT_EQ(gates[0].gate_type(), GateType::RZ);
    EXPECT_EQ(gates[0].target_qubits(), (QubitVector{3}));
    EXPECT_NEAR(gates[0].parameters()[0], -2.5 - M_PI, 1e-15);
    EXPECT_TRUE(Tavro3::diagonal_decomposition({3}, {cd(0, 1), cd(0, 1)}).expanded_gates().empty());

    // Four entries on [q0, q1]: RZ on q0 under q1 with [phi1 - phi0, phi3 - phi2],
    // then RZ((phi2 + phi3 - phi0 - phi1) / 2) on q1.
    const double p[4] = {0.1, 0.5, -0.7, 1.6};
    std::vector<cd> d;
    for (double v : p) d.push_back(std::polar(1.0, v));
    gates = Tavro3::diagonal_decomposition({0, 1}, d).expanded_gates();
    ASSERT_EQ(gates.size(), 5u);
    EXPECT_NEAR(gates[0].parameters()[0], ((p[1] - p[0]) + (p[3] - p[2])) / 2, 1e-14);
    EXPECT_EQ(gates[1].target_qubits(), (QubitVector{1, 0}));
    EXPECT_NEAR(gates[2].parameters()[0], ((p[1] - p[0]) - (p[3] - p[2])) / 2, 1e-14);
    EXPECT_EQ(gates[4].target_qubits(), (QubitVector{1}));
    EXPECT_NEAR(gates[4].parameters()[0], (p[2] + p[3] - p[0] - p[1]) / 2, 1e-14);

    // A global phase leaves only the CNOT of the rotations.
    gates = Tavro3::diagonal_decomposition({0, 1, 2}, std::vector<cd>(8, std::polar(1.0, 0.4)))
                .expanded_gates();
    EXPECT_EQ(gates.size(), 6u);
    EXPECT_EQ(decomp_test::count_type(gates, GateType::CNOT), 6);
}

TEST(DiagonalDecomposition, EntryChecks) {
    testing::internal::CaptureStderr();
    expect_throw_text<std::runtime_error>(
        [] { Tavro3::diagonal_decomposition({0}, {cd(1), cd(1.0000000002)}); }, "val error");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "UniformlyControlledGates.cpp 169 Tavro3::diagonal_decomposition val error\n");
    EXPECT_NO_THROW(Tavro3::diagonal_decomposition({0}, {cd(1), cd(1.00000000005)}));

    testing::internal::CaptureStderr();
    for (const auto& d : {std::vector<cd>{}, std::vector<cd>(3, cd(1))})
        expect_throw_text<std::runtime_error>(
            [&] { Tavro3::diagonal_decomposition({0, 1}, d); }, "diag size must be 2^k");
    // Entries that do not match the qubit list.
    expect_throw_text<std::runtime_error>(
        [] { Tavro3::diagonal_decomposition({0, 1}, std::vector<cd>(8, cd(1))); },
        "diag size must be 2^k");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
