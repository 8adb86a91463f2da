// Uniformly controlled gates and rotations multiplied back against a dense
// block-diagonal reference, their gate counts and their argument errors.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "CircuitProduct.h"
#include "Utils/UniformlyControlledGates.h"
#include "support/ExpectThrow.h"

namespace {

using Tavro3::GateType;
using Tavro3::QubitVector;
using ref::Mat;

// Full operator of the uniformly controlled gate: ops[j] acts on the target
// when the controls read j (controls[0] the lowest bit).
Mat uc_reference(std::size_t n, const QubitVector& controls, std::uint64_t target,
                 const std::vector<Mat>& ops) {
    // For each basis column x, j collects the control bits with controls[0] as bit 0. Example:
    // controls {2, 0} and x = 0b101 give j = 1 | (1 << 1) = 3. ops[j] then fills the two rows that
    // differ from x only in the target bit.
    const std::size_t dim = std::size_t(1) << n;
    Mat u = Mat::Zero(dim, dim);
    for (std::size_t x = 0; x < dim; ++x) {
        std::size_t j = 0;
        for (std::size_t p = 0; p < controls.size(); ++p) j |= ((x >> controls[p]) & 1) << p;
        const std::size_t in = (x >> target) & 1;
        for (std::size_t out = 0; out < 2; ++out) {
            // y is x with the target bit cleared and then set to out, so the other qubits pass
            // through unchanged.
            const std::size_t y = (x & ~(std::size_t(1) << target)) | (out << target);
            u(y, x) = ops[j](out, in);
        }
    }
    return u;
}

// Qubits 0..n-1 shuffled: the target first, then the controls.
QubitVector shuffled_qubits(std::size_t n, std::mt19937_64& rng) {
    // The shared rng advances with every call, so the layouts depend on the order of the calls
    // within a test.
    QubitVector q(n);
    std::iota(q.begin(), q.end(), 0);
    std::shuffle(q.begin(), q.end(), rng);
    return q;
}

// k = 0 to 7 controls; ops[j] is a random unitary with seed 100k + j, one for each control value.
TEST(UniformlyControlledGates, GateMultipliesBackUpToPhaseWithItsGateCounts) {
    std::mt19937_64 rng(11);
    for (std::size_t k = 0; k <= 7; ++k) {
        const std::size_t n = k + 1;
        const QubitVector q = shuffled_qubits(n, rng);
        const QubitVector controls(q.begin() + 1, q.end());
        std::vector<Mat> ops;
        for (std::size_t j = 0; j < (std::size_t(1) << k); ++j)
            ops.push_back(ref::random_unitary(2, 100 * k + j));
        // false asks for the full gate, diagonal included, rather than the gate up to a diagonal.
        const auto circuit = Tavro3::uc_decomposition(controls, q[0], ops, false);
        const auto gates = circuit.expanded_gates();
        EXPECT_LT(decomp_test::distance_up_to_phase(decomp_test::gates_unitary(n, gates),
                                                    uc_reference(n, controls, q[0], ops)),
                  1e-9)
            << "k=" << k;
        // 2^k U4 with 2^k - 1 CNOT between them; the diagonal over k + 1 qubits
        // adds 2^(k+1) - 2 CNOT of its uniformly controlled RZ.
        const int n_ops = 1 << k;
        // Example: k = 2 gives 4 U4 and 3 + 6 = 9 CNOT. With k = 0 there are no CNOT at all.
        EXPECT_EQ(decomp_test::count_type(gates, GateType::U4), n_ops) << "k=" << k;
        EXPECT_EQ(decomp_test::count_type(gates, GateType::CNOT),
                  k == 0 ? 0 : (n_ops - 1) + (2 * n_ops - 2))
            << "k=" << k;
    }
}

TEST(UniformlyControlledGates, UpToDiagonalLeavesOutOnlyADiagonal) {
    // Controls {2, 0}, target 1, so four ops.
    const QubitVector controls{2, 0};
    std::vector<Mat> ops;
    for (int j = 0; j < 4; ++j) ops.push_back(ref::random_unitary(2, 40 + j));
    // true leaves the closing diagonal out, so only U4 and CNOT remain.
    const auto gates = Tavro3::uc_decomposition(controls, 1, ops, true).expanded_gates();
    EXPECT_EQ(gates.size(), 7u);  // U4 CNOT U4 CNOT U4 CNOT U4
    for (std::size_t i = 0; i < gates.size(); ++i)
        EXPECT_EQ(gates[i].gate_type(), i % 2 == 0 ? GateType::U4 : GateType::CNOT);
    // Reference = D * circuit for a diagonal D: the quotient has no off-diagonal part.
    const Mat quotient = uc_reference(3, controls, 1, ops) * decomp_test::gates_unitary(3, gates).adjoint();
    Mat off = quotient;
    off.diagonal().setZero();
    EXPECT_LT(off.cwiseAbs().maxCoeff(), 1e-10);
    // CNOT controls follow the trailing zeros of 1, 2, 3: c0, c1, c0.
    EXPECT_EQ(gates[1].target_qubits(), (QubitVector{2, 1}));
    EXPECT_EQ(gates[3].target_qubits(), (QubitVector{0, 1}));
    EXPECT_EQ(gates[5].target_qubits(), (QubitVector{2, 1}));
}

TEST(UniformlyControlledGates, IdenticalAndSwappedPairsStayExact) {
    // Equal pairs give x = I; X and I give a traceless x: the eigen-split's
    // special values.
    const Mat x = ref::pauli_x(), id = ref::identity(2), h = ref::hadamard();
    // Pairs of two ops use one control and the four-op case uses two, as the next lines set k.
    const std::vector<std::vector<Mat>> cases = {{id, id}, {x, x}, {x, id}, {id, x}, {h, x, x, h}};
    for (const auto& ops : cases) {
        const std::size_t k = ops.size() == 2 ? 1 : 2;
        QubitVector controls(k);
        // The controls are qubits 1 to k and the target is qubit 0.
        std::iota(controls.begin(), controls.end(), 1);
        const auto circuit = Tavro3::uc_decomposition(controls, 0, ops, false);
        EXPECT_LT(decomp_test::distance_up_to_phase(decomp_test::circuit_unitary(k + 1, circuit),
                                                    uc_reference(k + 1, controls, 0, ops)),
                  1e-9);
    }
}

// Both RZ and RY lists for k = 0 to 7 controls, with random angles in [-4, 4).
TEST(UniformlyControlledGates, RotationsAreExactWithOneCnotPerAngle) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> angle(-4.0, 4.0);
    for (int is_z = 0; is_z < 2; ++is_z) {
        for (std::size_t k = 0; k <= 7; ++k) {
            const std::size_t n = k + 1;
            const QubitVector q = shuffled_qubits(n, rng);
            const QubitVector controls(q.begin() + 1, q.end());
            std::vector<double> t(std::size_t(1) << k);
            for (auto& v : t) v = angle(rng);
            const auto circuit = is_z ? Tavro3::ucrz_decomposition(controls, q[0], t)
                                      : Tavro3::ucry_decomposition(controls, q[0], t);
            std::vector<Mat> ops;
            for (double v : t)
                ops.push_back(ref::pauli_rotation(is_z ? ref::pauli_z() : ref::pauli_y(), v));
            const auto gates = circuit.expanded_gates();
            // Phase included: rotations and CNOT multiply back exactly.
            EXPECT_LT(ref::max_abs_diff(decomp_test::gates_unitary(n, gates),
                                        uc_reference(n, controls, q[0], ops)),
                      1e-9)
                << "k=" << k << " z=" << is_z;
            // For k = 3 this gives 8 rotations and 8 CNOT. For k = 0 it gives one rotation and no
            // CNOT.
            EXPECT_EQ(decomp_test::count_type(gates, is_z ? GateType::RZ : GateType::RY), 1 << k);
            EXPECT_EQ(decomp_test::count_type(gates, GateType::CNOT), k == 0 ? 0 : 1 << k);
        }
    }
}

TEST(UniformlyControlledGates, RotationLayouts) {
    const double t0 = 0.7, t1 = -0.3;
    // Two angles on target 2 under control 4: the first rotation is (t0 + t1) / 2 = 0.2 and the
    // second is (t0 - t1) / 2 = 0.5, each followed by a CNOT listed as {4, 2}.
    auto gates = Tavro3::ucrz_decomposition({4}, 2, {t0, t1}).expanded_gates();
    ASSERT_EQ(gates.size(), 4u);
    EXPECT_EQ(gates[0].gate_type(), GateType::RZ);
    EXPECT_DOUBLE_EQ(gates[0].parameters()[0], (t0 + t1) / 2);
    EXPECT_DOUBLE_EQ(gates[2].parameters()[0], (t0 - t1) / 2);
    EXPECT_EQ(gates[1].target_qubits(), (QubitVector{4, 2}));
    EXPECT_EQ(gates[3].target_qubits(), (QubitVector{4, 2}));

    // Gray codes 0, 1, 3, 2: CNOT controls c0, c1, c0, c1; zero angles leave only CNOT.
    gates = Tavro3::ucry_decomposition({5, 6}, 0, {0, 0, 0, 0}).expanded_gates();
    // With all angles zero only the four CNOT remain.
    ASSERT_EQ(gates.size(), 4u);
    const QubitVector expected_controls{5, 6, 5, 6};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(gates[i].gate_type(), GateType::CNOT);
        EXPECT_EQ(gates[i].target_qubits()[0], expected_controls[i]);
    }
    // With no control, an angle of 0 or 1e-11 gives no gate.
    EXPECT_TRUE(Tavro3::ucry_decomposition({}, 0, {0.0}).expanded_gates().empty());
    EXPECT_TRUE(Tavro3::ucrz_decomposition({}, 0, {1e-11}).expanded_gates().empty());
    // Each entry equals i XOR (i >> 1); for example i = 5 gives 5 ^ 2 = 7.
    EXPECT_EQ(Tavro3::gray_code_sequence(3), (std::vector<std::int32_t>{0, 1, 3, 2, 6, 7, 5, 4}));
}

// The expected texts are matched as written, including the double space in the count message.
TEST(UniformlyControlledGates, ArgumentErrors) {
    const Mat id = ref::identity(2);
    // Three ops is not a power of two, and an empty op list fails the same check.
    expect_throw_text<std::runtime_error>(
        [&] { Tavro3::uc_decomposition({0}, 1, {id, id, id}, false); }, "need power of 2");
    expect_throw_text<std::runtime_error>(
        [&] { Tavro3::uc_decomposition({}, 1, {}, false); }, "need power of 2");
    // Four ops is a power of two but does not fit one control.
    expect_throw_text<std::runtime_error>(
        [&] { Tavro3::uc_decomposition({0}, 1, {id, id, id, id}, false); },
        "not correspond  ctrl qubits size");
    // Angle lists that do not hold 2^k values for k controls.
    expect_throw_text<std::runtime_error>([] { Tavro3::ucry_decomposition({}, 0, {}); },
                                          "need power of 2");
    // Three angles fail the power-of-two check.
    expect_throw_text<std::runtime_error>([] { Tavro3::ucrz_decomposition({1}, 0, {1, 2, 3}); },
                                          "need power of 2");
    // Two angles under two controls also raise the power-of-two message, even though 2 is a power
    // of two.
    expect_throw_text<std::runtime_error>([] { Tavro3::ucrz_decomposition({1, 2}, 0, {1, 2}); },
                                          "need power of 2");
}

TEST(UniformlyControlledGates, InvalidMatrixWritesTheReportLine) {
    const Mat id = ref::identity(2);
    // One list is twice the identity and the other holds a 3x3 matrix. Both must be refused.
    const std::vector<std::vector<Mat>> bad = {{id, 2.0 * id}, {id, ref::identity(3)}};
    for (const auto& ops : bad) {
        testing::internal::CaptureStderr();
        expect_throw_text<std::runtime_error>(
            [&] { Tavro3::uc_decomposition({0}, 1, ops, false); }, "uc_circuit not valid matrix!");
        // The report line, with its file name and line number, is compared verbatim.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "UniformlyControlledGates.cpp 227 Tavro3::uc_decomposition uc_circuit not valid "
                  "matrix!\n");
    }
    // The count errors write nothing.
    testing::internal::CaptureStderr();
    // A single op under one control raises the count message and writes nothing to stderr.
    expect_throw_text<std::runtime_error>(
        [&] { Tavro3::uc_decomposition({0}, 1, {id}, false); }, "not correspond  ctrl qubits size");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
