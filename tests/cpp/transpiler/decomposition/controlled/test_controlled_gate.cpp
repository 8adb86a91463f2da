// Gates with control qubits brought down to two-qubit gates, multiplied back
// with the dense reference against the gates' own expanded matrices.
#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "CircuitProduct.h"
#include "Transpiler/Decomposition/ControlledGateDecomposition.h"

namespace {

using namespace Tavro3;
using ref::Mat;
using ref::Qubits;
using cd = std::complex<double>;

// Compared with EXPECT_DOUBLE_EQ against the first parameter of the doubly controlled X layout, so
// it has to agree with that value to within a few ulps.
constexpr double kPi = 3.141592653589793;

// 1, 3, 5, ..., 0, 2, 4, ...: neither ascending nor descending.
Qubits shuffled_qubits(std::size_t n) {
    // Odd qubits first, then even: n = 5 gives 1, 3, 0, 2, 4, and n = 1 gives just 0 because the
    // first loop does not run. Targets take the front of this list, so for n > 1 the first target
    // is qubit 1.
    Qubits q;
    for (std::size_t i = 1; i < n; i += 2) q.push_back(i);
    for (std::size_t i = 0; i < n; i += 2) q.push_back(i);
    return q;
}

// The gate's own unitary over all its qubits, lowest qubit on bit 0.
Mat expected_unitary(std::size_t n, const QGate& gate) {
    // Sorting puts the qubit list in ascending order to match the expanded matrix's layout, which
    // has the lowest qubit on bit 0. The shuffled lists are not ascending once n > 2.
    Qubits sorted = gate.qubits();
    std::sort(sorted.begin(), sorted.end());
    return ref::embed(n, sorted, gate.matrix(true));
}

// One row of the kind table. targets is how many leading qubits of the shuffled list the bare gate
// takes before the extra controls are added.
struct Kind {
    GateType type;
    std::size_t targets;
    bool exact;  // built from multi-controlled unitaries: no global phase lost
};

// An ORACLE gets a random unitary of size 2^targets with the fixed seed 77, which is 4x4 for two
// targets and 8x8 for three. Every other kind is built with the same four-parameter list.
QGate make_gate(const Kind& kind, const Qubits& targets) {
    if (kind.type == GateType::ORACLE) return Oracle(targets, ref::random_unitary(std::size_t(1) << targets.size(), 77));
    return QGate(kind.type, targets, {0.3, -1.1, 0.7, 2.2});
}

// 33 kinds times 0 to 3 extra controls times both dagger settings gives 264 cases, each tagged
// with `where` for failure messages.
TEST(ControlledGateDecomposition, EveryKindWithExtraControlsMatchesItsMatrix) {
    const Kind kinds[] = {
        {GateType::X, 1, true},      {GateType::Y, 1, true},      {GateType::Z, 1, true},
        {GateType::X1, 1, true},     {GateType::Y1, 1, true},     {GateType::Z1, 1, true},
        {GateType::H, 1, true},      {GateType::T, 1, true},      {GateType::S, 1, true},
        {GateType::P, 1, false},     {GateType::RX, 1, true},     {GateType::RY, 1, true},
        {GateType::RZ, 1, true},     {GateType::RPHI, 1, true},   {GateType::U1, 1, true},
        {GateType::U2, 1, true},     {GateType::U3, 1, true},     {GateType::U4, 1, true},
        {GateType::CNOT, 2, true},   {GateType::CZ, 2, true},     {GateType::CU, 2, true},
        {GateType::CP, 2, true},     {GateType::MS, 2, false},    {GateType::RYY, 2, false},
        {GateType::RXX, 2, false},   {GateType::RZZ, 2, false},   {GateType::RZX, 2, false},
        {GateType::ISWAP, 2, true},  {GateType::SQISWAP, 2, true}, {GateType::SWAP, 2, true},
        {GateType::TOFFOLI, 3, false}, {GateType::ORACLE, 2, false}, {GateType::ORACLE, 3, false},
    };
    for (const auto& kind : kinds)
        for (std::size_t extra = 0; extra <= 3; ++extra)
            for (bool dagger : {false, true}) {
                // Example: CNOT with extra = 2 uses n = 4, so all = 1, 3, 0, 2, the targets are
                // {1, 3} and the controls are {0, 2}.
                const std::size_t n = kind.targets + extra;
                const Qubits all = shuffled_qubits(n);
                const Qubits targets(all.begin(), all.begin() + kind.targets);
                const Qubits controls(all.begin() + kind.targets, all.end());
                // With extra = 0 the control list is empty, so the bare gate itself goes through
                // the decomposition.
                QGate gate = make_gate(kind, targets).control(controls);
                gate.set_dagger(dagger);
                const std::vector<QGate> gates = decompose_controlled_gate(gate);
                const Mat product = decomp_test::gates_unitary(n, gates);
                const Mat expected = expected_unitary(n, gate);
                const std::string where = gate.name() + " controls=" + std::to_string(extra) +
                                          (dagger ? " dagger" : "");
                // Each output gate has to touch at most two qubits, whatever size the input gate
                // had.
                for (const auto& g : gates) EXPECT_LE(g.qubits_num(), 2u) << where;
                // Exact kinds are compared entry by entry, global phase included. Kinds marked
                // inexact, and any single-qubit case (n == 1), are compared only up to a global
                // phase.
                if (kind.exact && n > 1)
                    EXPECT_LT(ref::max_abs_diff(product, expected), 1e-9) << where;
                else
                    EXPECT_LT(decomp_test::distance_up_to_phase(product, expected), 1e-9) << where;
            }
}

// Both decompositions must come out empty, even with controls on the identity or three qubits on
// the barrier.
TEST(ControlledGateDecomposition, IdentityAndBarrierVanish) {
    EXPECT_TRUE(decompose_controlled_gate(QGate(GateType::I, {0}, {}).control({1, 2})).empty());
    EXPECT_TRUE(decompose_controlled_gate(QGate(GateType::BARRIER, {0, 1, 2}, {})).empty());
}

// Pins the exact layout for controls {0, 1} and target 2. The arrays line up by index, so for
// example gate 1 is a daggered U4 on target 2 controlled by qubit 1.
TEST(ControlledGateDecomposition, DoublyControlledXHasTheFiveGateShape) {
    const std::vector<QGate> gates = decompose_controlled_gate(QGate(GateType::X, {2}, {}).control({0, 1}));
    ASSERT_EQ(gates.size(), 5u);
    const GateType types[] = {GateType::RX, GateType::U4, GateType::RX, GateType::U4, GateType::U4};
    const bool daggers[] = {true, true, false, false, false};
    const Qubit targets[] = {1, 2, 1, 2, 2}, controls[] = {0, 1, 0, 0, 1};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(gates[i].gate_type(), types[i]) << i;
        EXPECT_EQ(gates[i].is_dagger(), daggers[i]) << i;
        EXPECT_EQ(gates[i].target_qubits(), Qubits{targets[i]}) << i;
        EXPECT_EQ(gates[i].control_qubits(), Qubits{controls[i]}) << i;
    }
    EXPECT_DOUBLE_EQ(gates[0].parameters()[0], kPi);
}

// counts[n - 1] is the expected gate count for n qubits in total, where the last list entry is the
// target and the other n - 1 are controls. For n = 1 there is no control and one gate.
TEST(ControlledGateDecomposition, MultiControlledUnitaryIsExactWithFixedGateCounts) {
    const std::size_t counts[] = {1, 1, 5, 17, 53, 161};
    for (std::size_t n = 1; n <= 6; ++n) {
        const Mat m = ref::random_unitary(2, 40 + n);
        const Qubits list = shuffled_qubits(n);
        for (bool dagger : {false, true}) {
            // The dagger flag goes straight to the builder, so the reference below has to use the
            // adjoint of m.
            const std::vector<QGate> gates = mc_unitary_circuit(list, m, dagger).expanded_gates();
            EXPECT_EQ(gates.size(), counts[n - 1]) << n;
            // Mat(...) turns the adjoint expression into a matrix so that both branches of the
            // conditional have the same type.
            const Mat target = dagger ? Mat(m.adjoint()) : m;
            const Mat expected = ref::embed_controlled(n, {list.back()}, Qubits(list.begin(), list.end() - 1), target);
            EXPECT_LT(ref::max_abs_diff(decomp_test::gates_unitary(n, gates), expected), 1e-9) << n;
        }
    }
    // An empty qubit list has no target and must throw.
    EXPECT_THROW(mc_unitary_circuit({}, Eigen::Matrix2cd::Identity(), false), std::runtime_error);
}

TEST(ControlledGateDecomposition, NearIdentityGateWithTwoControls) {
    // Nearly equal eigenvalues: an eigenvector basis from a general solver is
    // far from unitary there (roots off by up to 0.9), the Schur basis is not.
    const std::vector<double> angles[] = {{3e-16, 0, 0}, {1e-14, 2, -2}, {1e-12, 0.3, -0.3}, {0, 0, 0}};
    // The failure message prints the first two angles so the failing near-identity case can be
    // identified.
    for (const auto& a : angles) {
        const QGate gate = QGate(GateType::U3, {2}, a).control({0, 1});
        const Mat product = decomp_test::gates_unitary(3, decompose_controlled_gate(gate));
        EXPECT_LT(ref::max_abs_diff(product, expected_unitary(3, gate)), 1e-9) << a[0] << " " << a[1];
    }
}

}  // namespace
