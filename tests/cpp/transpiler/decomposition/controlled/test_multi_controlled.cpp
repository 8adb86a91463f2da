// Multi-controlled X, phase, SU(2) and one-qubit unitary gates multiplied back
// exactly (phase included) against the dense controlled reference; borrowed
// qubits come back unchanged since whole unitaries are compared.
#include <cmath>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "CircuitProduct.h"
#include "Transpiler/Decomposition/MultiControlledDecomposition.h"
#include "Variational/VariationalGateFactories.h"
#include "support/ExpectThrow.h"

namespace {

using namespace Tavro3;
using ref::Mat;
using cd = std::complex<double>;

// Compared with EXPECT_DOUBLE_EQ against the pi and pi / 2 angles of the one-control X layout.
constexpr double kPi = 3.141592653589793;

// The gate list on n qubits against U on `target` controlled by `controls`.
double controlled_error(std::size_t n, const std::vector<QGate>& gates, const QubitVector& controls,
                        Qubit target, const Mat& u) {
    // Takes the maximum entry-wise difference of the full unitaries, so any global phase or any
    // change left on other qubits counts as an error.
    return ref::max_abs_diff(decomp_test::gates_unitary(n, gates),
                             ref::embed_controlled(n, {target}, controls, u));
}

// Qubits 0..count-1 in a seeded shuffle.
QubitVector shuffled(std::size_t count, std::uint64_t seed) {
    // The same count and seed always give the same order. The tests seed by size, so each size
    // gets its own fixed layout.
    QubitVector q(count);
    std::iota(q.begin(), q.end(), 0);
    std::mt19937_64 rng(seed);
    std::shuffle(q.begin(), q.end(), rng);
    return q;
}

// Reference for the phase tests. The daggered phase gate is checked against it with -a.
Mat phase_matrix(double a) { return ref::m2(1, 0, 0, std::polar(1.0, a)); }

// Gates of a k-controlled X ladder, k >= 4.
int ladder_size(std::size_t k) {
    // Fixed counts for k = 1 to 3, where 15 and 31 are the Toffoli and three-control network sizes
    // checked below. From k = 4 the count grows by 20 per control: k = 4 gives 2 * (24 + 10) = 68
    // and k = 5 gives 88. The SU(2) test also calls it with small k such as 1.
    if (k == 1) return 1;
    if (k == 2) return 15;
    if (k == 3) return 31;
    return 2 * (24 + 10 * (int(k) - 3));
}

TEST(MultiControlledX, NetworksAreExact) {
    // The check below passes the arguments as controls {2, 0} and target 1.
    const auto toffoli = TOFFOLI_NETWORK(2, 0, 1);
    ASSERT_EQ(toffoli.size(), 15u);
    EXPECT_LT(controlled_error(3, toffoli, {2, 0}, 1, ref::pauli_x()), 1e-12);
    // The third gate of the network has to be a daggered T.
    EXPECT_TRUE(toffoli[2].is_dagger() && toffoli[2].gate_type() == GateType::T);

    // The last list entry, qubit 2, is the target, and 3, 1, 0 are the controls.
    const auto three = three_controlled_x_circuit({3, 1, 0, 2}).expanded_gates();
    ASSERT_EQ(three.size(), 31u);
    EXPECT_LT(controlled_error(4, three, {3, 1, 0}, 2, ref::pauli_x()), 1e-12);
}

// n = 2k - 1 qubits, e.g. k = 4 gives 7: four controls, two borrowed qubits and the target. The
// reference is the identity on the borrowed qubits, so matching it means they are returned for
// every input state.
TEST(MultiControlledX, LadderReturnsBorrowedQubitsForAnyState) {
    // Controls, k - 2 borrowed qubits and the target, shuffled over 2k - 1 qubits.
    for (std::size_t k = 4; k <= 5; ++k) {
        const std::size_t n = 2 * k - 1;
        const QubitVector q = shuffled(n, k);
        const QubitVector controls(q.begin(), q.begin() + k);
        const QubitVector ancillas(q.begin() + k, q.begin() + 2 * k - 2);
        // The shuffle is seeded with k, so each k has a fixed layout.
        const auto gates = multi_controlled_x_circuit(k, controls, ancillas, q.back()).expanded_gates();
        EXPECT_EQ(int(gates.size()), ladder_size(k));
        EXPECT_LT(controlled_error(n, gates, controls, q.back(), ref::pauli_x()), 1e-10) << "k=" << k;
    }
}

// The first call asks for k = 3 but gives two controls and no borrowed qubits. The second gives
// two borrowed qubits where k - 2 = 3 would be expected, and its target 5 is also a control. Both
// must raise the same message.
TEST(MultiControlledX, LadderErrors) {
    expect_throw_text<std::runtime_error>(
        [] { multi_controlled_x_circuit(3, {0, 1}, {}, 5); }, "Decompose error!!!!!!!!");
    expect_throw_text<std::runtime_error>(
        [] { multi_controlled_x_circuit(5, {0, 1, 2, 3, 4}, {6, 7}, 5); },
        "Decompose error!!!!!!!!");
}

// Covers 0 to 7 controls. Gate counts are pinned only for 2 and 3 controls, where they must equal
// the Toffoli and three-control network sizes.
TEST(MultiControlledX, AnyControlCountIsExact) {
    for (std::size_t n_ctrl = 0; n_ctrl <= 7; ++n_ctrl) {
        const QubitVector q = shuffled(n_ctrl + 1, 20 + n_ctrl);
        const QubitVector controls(q.begin(), q.end() - 1);
        const auto gates = decompose_multi_controlled_x(X(0), controls, q.back());
        EXPECT_LT(controlled_error(n_ctrl + 1, gates, controls, q.back(), ref::pauli_x()), 1e-9)
            << n_ctrl << " controls";
        if (n_ctrl == 2) EXPECT_EQ(gates.size(), 15u);
        if (n_ctrl == 3) EXPECT_EQ(gates.size(), 31u);
    }
    // No control: H P(pi) H; one control c: H, RZ(pi) controlled by c, P(c, pi/2), H.
    auto gates = decompose_multi_controlled_x(X(0), {}, 3);
    // The output sits on the target argument 3, not on the qubit 0 of the X(0) passed in.
    ASSERT_EQ(gates.size(), 3u);
    EXPECT_EQ(gates[1].gate_type(), GateType::P);
    EXPECT_EQ(gates[1].target_qubits(), (QubitVector{3}));
    // With one control the layout has four gates, and the rotation carries control 1.
    gates = decompose_multi_controlled_x(X(0), {1}, 3);
    ASSERT_EQ(gates.size(), 4u);
    EXPECT_EQ(gates[1].gate_type(), GateType::RZ);
    EXPECT_EQ(gates[1].control_qubits(), (QubitVector{1}));
    EXPECT_DOUBLE_EQ(gates[1].parameters()[0], kPi);
    // The third gate is the phase on control 1 with angle pi / 2.
    EXPECT_EQ(gates[2].target_qubits(), (QubitVector{1}));
    EXPECT_DOUBLE_EQ(gates[2].parameters()[0], kPi / 2);
}

// The daggered list has to be the plain list reversed, with each dagger flag toggled and the
// qubits unchanged. It is still compared with controlled X, since X is its own inverse.
TEST(MultiControlledX, DaggeredGateReversesAndTogglesTheList) {
    const auto plain = decompose_multi_controlled_x(X(0), {0, 1}, 2);
    const auto daggered = decompose_multi_controlled_x(X(0).dagger(), {0, 1}, 2);
    ASSERT_EQ(daggered.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const QGate& p = plain[plain.size() - 1 - i];
        EXPECT_EQ(daggered[i].gate_type(), p.gate_type());
        EXPECT_EQ(daggered[i].is_dagger(), !p.is_dagger());
        EXPECT_EQ(daggered[i].qubits(), p.qubits());
    }
    EXPECT_LT(controlled_error(3, daggered, {0, 1}, 2, ref::pauli_x()), 1e-12);
}

// RX, RY and RZ under 2 to 7 controls, each with its own angle; n = 2 gives theta = 1.7.
TEST(MultiControlledSu2, RotationsAreExactWithFourLadders) {
    struct Case {
        GateType type;
        Mat pauli;
    };
    const Case cases[] = {{GateType::RX, ref::pauli_x()}, {GateType::RY, ref::pauli_y()},
                          {GateType::RZ, ref::pauli_z()}};
    for (const auto& c : cases) {
        for (std::size_t n = 2; n <= 7; ++n) {
            const QubitVector q = shuffled(n + 1, 50 + n);
            const QubitVector controls(q.begin(), q.end() - 1);
            const Qubit t = q.back();
            const double theta = 0.3 + 0.7 * double(n);
            const QGate g = QGate(c.type, {t}, {theta}).control(controls);
            const auto gates = decompose_multi_controlled_su2(g, n, controls, t);
            EXPECT_LT(controlled_error(n + 1, gates, controls, t, ref::pauli_rotation(c.pauli, theta)),
                      1e-9)
                << gate_name_of(c.type) << " n=" << n;
            // Four ladders and four S gates; RX adds the H pair around them.
            const bool wrapped = c.type == GateType::RX;
            // Ladder sizes are taken at (n + 1) / 2 and n / 2. For n = 5 this gives 2 * 31 + 2 *
            // 15 = 92 gates, 96 with the four rotations, and 98 for RX.
            const int ladders = 2 * ladder_size((n + 1) / 2) + 2 * ladder_size(n / 2);
            EXPECT_EQ(int(gates.size()), ladders + 4 + (wrapped ? 2 : 0));
            // RX and RZ cases are both counted as RZ, RY as RY. Each must have exactly four
            // rotations.
            const int rotations = decomp_test::count_type(gates, c.type == GateType::RY ? GateType::RY
                                                                                        : GateType::RZ);
            EXPECT_EQ(rotations, 4);
            if (wrapped) {
                EXPECT_EQ(gates.front().gate_type(), GateType::H);
                EXPECT_EQ(gates.back().gate_type(), GateType::H);
            }
        }
    }
    // Fewer than two controls: the gate itself.
    const QGate one = RY(2, 0.4).control(QubitVector{1});
    // With one control the input gate comes back unchanged, with the same control and parameters.
    const auto same = decompose_multi_controlled_su2(one, 1, {1}, 2);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].control_qubits(), (QubitVector{1}));
    EXPECT_EQ(same[0].parameters(), one.parameters());
}

TEST(MultiControlledSu2, GeneralMatricesWithARealDiagonal) {
    const double c = std::cos(0.9), s = std::sin(0.9);
    // Each case has a real entry on one diagonal, as the labels mark, which the decomposition
    // requires.
    const Mat cases[] = {
        ref::m2(std::polar(c, 0.4), -s, s, std::polar(c, -0.4)),            // secondary real
        ref::m2(c, std::polar(-s, -0.7), std::polar(s, 0.7), c),            // main real
        ref::m2(-1, 0, 0, -1),                                               // z = -1
        ref::m2(0, cd(0, 1), cd(0, 1), 0),                                   // i X
    };
    // Controls {3, 0, 1} and target 2 are fixed for every case.
    for (const auto& m : cases) {
        const QubitVector controls{3, 0, 1};
        const auto gates = decompose_multi_controlled_su2(QGate(QubitVector{2}, m), 3, controls, 2);
        EXPECT_LT(controlled_error(4, gates, controls, 2, m), 1e-9) << m;
    }
    // The phase matrix with angle 0.5 must be rejected with the determinant message before any
    // gates are built.
    expect_throw_text<std::runtime_error>(
        [] { decompose_multi_controlled_su2(QGate(QubitVector{0}, phase_matrix(0.5)), 2, {1, 2}, 0); },
        "Unitary must have determinant 1.");
    // Every entry carries a nonzero phase, 0.3 or 0.2, so neither diagonal is real.
    const Mat no_real = ref::m2(std::polar(0.6, 0.3), std::polar(-0.8, -0.2), std::polar(0.8, 0.2),
                                std::polar(0.6, -0.3));
    expect_throw_text<std::runtime_error>(
        [&] { decompose_multi_controlled_su2(QGate(QubitVector{0}, no_real), 2, {1, 2}, 0); },
        "Matrix must have one real diagonal.");
}

// Control counts 0 to 7 with a fixed angle. Each count gets its own shuffle seed, 70 + n.
TEST(MultiControlledPhase, ExactWithHalvedAngles) {
    const double a = 1.1;
    for (std::size_t n = 0; n <= 7; ++n) {
        const QubitVector q = shuffled(n + 1, 70 + n);
        const QubitVector controls(q.begin(), q.end() - 1);
        const auto gates = decompose_multi_controlled_phase(P(q.back(), a), controls, q.back());
        EXPECT_LT(controlled_error(n + 1, gates, controls, q.back(), phase_matrix(a)), 1e-9) << n;
        // The closing phase a / 2^n sits on the first control (or the target).
        EXPECT_EQ(gates.back().gate_type(), GateType::P);
        // With no controls the closing phase is on the target with the full angle. Otherwise it is
        // on controls[0] with a / 2^n, e.g. 1.1 / 8 = 0.1375 for n = 3.
        EXPECT_EQ(gates.back().target_qubits()[0], n == 0 ? q.back() : controls[0]);
        EXPECT_DOUBLE_EQ(gates.back().parameters()[0], a / std::pow(2.0, double(n)));
    }
    // The daggered gate's reference uses -a.
    const auto daggered = decompose_multi_controlled_phase(P(0, a).dagger(), {1, 2, 3}, 0);
    EXPECT_LT(controlled_error(4, daggered, {1, 2, 3}, 0, phase_matrix(-a)), 1e-9);
}

TEST(MultiControlledUnitary, EveryOneQubitKindIsExact) {
    const QGate kinds[] = {H(0), T(0), T(0).dagger(), X(0), U1(0, -2.0), RX(0, 0.8),
                           QGate(GateType::U3, {0}, {0.3, -1.2, 2.2}),
                           QGate(GateType::S, {0}, {}).dagger(),
                           QGate(QubitVector{0}, ref::random_unitary(2, 9)),
                           // Small angles and phases still count under controls.
                           U1(0, 6e-4), RZ(0, 5e-4), RY(0, 4e-4),
                           QGate(QubitVector{0}, Mat(std::polar(1.0, 3e-4) * RY(0, 0.7).matrix_expanded()))};
    for (const auto& kind : kinds) {
        // The step is 1 below 3 and 2 after that, so n takes the values 0, 1, 2, 3, 5.
        for (std::size_t n = 0; n <= 5; n += (n < 3 ? 1 : 2)) {
            const QubitVector q = shuffled(n + 1, 90 + n);
            const QubitVector controls(q.begin(), q.end() - 1);
            // The reference is built from matrix_expanded, and the dagger is applied to it here
            // when the kind has one.
            Mat u = kind.matrix_expanded();
            if (kind.is_dagger()) u.adjointInPlace();
            const auto gates = decompose_multi_controlled_unitary(kind, controls, q.back());
            EXPECT_LT(controlled_error(n + 1, gates, controls, q.back(), u), 1e-9)
                << kind.name() << (kind.is_dagger() ? "+" : "") << " n=" << n;
        }
    }
    // Eight qubits: a random unitary under seven controls.
    const QubitVector q = shuffled(8, 99);
    // Seven controls and the target, the largest case in the file, with a random unitary from seed
    // 17.
    const QubitVector controls(q.begin(), q.end() - 1);
    const Mat u = ref::random_unitary(2, 17);
    EXPECT_LT(controlled_error(8, decompose_multi_controlled_unitary(QGate(QubitVector{q.back()}, u), controls,
                                                                     q.back()),
                               controls, q.back(), u),
              1e-9);
}

TEST(MultiControlledUnitary, SkippedParts) {
    // The identity gives no gates even under three controls.
    EXPECT_TRUE(decompose_multi_controlled_unitary(QGate(GateType::I, {0}, {}), {1, 2, 3}, 0).empty());
    // A diagonal matrix has no RY part.
    for (const auto& g : decompose_multi_controlled_unitary(T(0), {1, 2, 3}, 0))
        EXPECT_NE(g.gate_type(), GateType::RY);
}

}  // namespace
