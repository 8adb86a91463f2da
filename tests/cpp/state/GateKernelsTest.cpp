// One- and two-qubit kernels against the independent dense reference: every
// gate type, both target orders, with and without controls and dagger, on both
// sides of the 512-iteration serial/parallel cut-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "Core/QuantumMachine/CPUQVM/Kernels/KernelChoice.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/KernelLoops.h"
#include "StateTestSupport.h"
#include "support/ExpectThrow.h"

using namespace state_test;
using Tavro3::GateType;

namespace {

// The imaginary unit.
const cd kI(0, 1);

// Diagonal 2x2 with a in the top row and b in the bottom.
ref::Mat diag2(cd a, cd b) { return ref::m2(a, 0, 0, b); }

ref::Mat diag4(cd a, cd b, cd c, cd d) {
    ref::Mat m = ref::Mat::Zero(4, 4);
    m(0, 0) = a;
    m(1, 1) = b;
    m(2, 2) = c;
    m(3, 3) = d;
    return m;
}

// Takes exactly 16 entries, row by row, so the list reads as the matrix is printed.
ref::Mat mat4(std::initializer_list<cd> rows) {
    ref::Mat m(4, 4);
    auto it = rows.begin();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m(r, c) = *it++;
    return m;
}

// matrix is both what is passed to the kernel and what the reference applies. For a type with a
// fixed form, the kernel's result must equal this matrix's action.
struct GateCase {
    GateType type;
    ref::Mat matrix;
    // Two-qubit only: the specialised kernels read q0 as the high bit of the
    // row number, the general 4x4 kernel as the low bit.
    bool q0_high = false;
};

// The enum's integer value, for traces.
std::string name_of(GateType t) { return std::to_string(static_cast<int>(t)); }

// Types paired with a random unitary must apply whatever matrix they are given. The others carry
// the matrix their fixed form has to equal, at the angle th.
std::vector<GateCase> one_qubit_cases() {
    const double th = 0.734;
    return {
        {GateType::X, ref::pauli_x()},
        {GateType::Y, ref::pauli_y()},
        {GateType::Z, ref::pauli_z()},
        {GateType::H, ref::hadamard()},
        {GateType::S, diag2(1, kI)},
        {GateType::T, diag2(1, std::polar(1.0, M_PI / 4))},
        {GateType::P, diag2(1, std::polar(1.0, th))},
        {GateType::U1, diag2(1, std::polar(1.0, -th))},
        {GateType::Z1, diag2(std::polar(1.0, -M_PI / 4), std::polar(1.0, M_PI / 4))},
        {GateType::RZ, diag2(std::polar(1.0, -th / 2), std::polar(1.0, th / 2))},
        {GateType::P0, diag2(1, 0)},
        {GateType::P1, diag2(0, 1)},
        {GateType::X1, ref::random_unitary(2, 11)},
        {GateType::Y1, ref::random_unitary(2, 12)},
        {GateType::RX, ref::pauli_rotation(ref::pauli_x(), th)},
        {GateType::RY, ref::pauli_rotation(ref::pauli_y(), th)},
        {GateType::RPHI, ref::random_unitary(2, 13)},
        {GateType::U2, ref::random_unitary(2, 14)},
        {GateType::U3, ref::random_unitary(2, 15)},
        {GateType::U4, ref::random_unitary(2, 16)},
        {GateType::ORACLE, ref::random_unitary(2, 17)},
        // General matrices with structure the general kernel looks for.
        {GateType::ORACLE, diag2(std::polar(1.0, 0.4), std::polar(1.0, -1.3))},
        {GateType::U3, ref::m2(0, std::polar(1.0, 0.9), std::polar(1.0, 2.1), 0)},
        {GateType::U3, ref::m2(std::cos(th), std::sin(th), std::sin(th), -std::cos(th))},
        {GateType::ORACLE,
         ref::m2(std::cos(th), kI * std::sin(th), kI * std::sin(th), std::cos(th))},
        {GateType::I, ref::identity(2)},
        {GateType::BARRIER, ref::identity(2)},
        {GateType::ECHO, ref::identity(2)},
    };
}

// With q0_high set, q0 is the high row bit. In the CNOT matrix, rows 2 and 3 (high bit set) swap,
// so q0 is the control and q1 is flipped.
std::vector<GateCase> two_qubit_cases() {
    const double h = 1.0 / std::sqrt(2.0);
    // Identity with a 2x2 block at bottom right: a matrix acting only when the high bit is set,
    // with a random block and with a Y rotation.
    ref::Mat cu = ref::identity(4);
    cu.bottomRightCorner(2, 2) = ref::random_unitary(2, 21);
    ref::Mat cry = ref::identity(4);
    cry.bottomRightCorner(2, 2) = ref::pauli_rotation(ref::pauli_y(), 0.81);
    return {
        {GateType::CNOT, mat4({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0}), true},
        {GateType::CZ, diag4(1, 1, 1, -1), true},
        {GateType::CU, cu, true},
        {GateType::CU, cry, true},
        {GateType::CP, diag4(1, 1, 1, std::polar(1.0, 0.61)), true},
        {GateType::ISWAP, mat4({1, 0, 0, 0, 0, 0, kI, 0, 0, kI, 0, 0, 0, 0, 0, 1}), true},
        {GateType::SQISWAP,
         mat4({1, 0, 0, 0, 0, h, h * kI, 0, 0, h * kI, h, 0, 0, 0, 0, 1}), true},
        {GateType::SWAP, mat4({1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}), true},
        {GateType::P00, diag4(1, 0, 0, 0)},
        {GateType::P11, diag4(0, 0, 0, 1)},
        {GateType::MS, ref::random_unitary(4, 22)},
        {GateType::RYY, ref::random_unitary(4, 23)},
        {GateType::RXX, ref::random_unitary(4, 24)},
        {GateType::RZZ, ref::random_unitary(4, 25)},
        {GateType::RZZ, diag4(std::polar(1.0, -0.3), std::polar(1.0, 0.3), std::polar(1.0, 0.3),
                              std::polar(1.0, -0.3))},
        {GateType::RZX, ref::random_unitary(4, 26)},
        {GateType::ORACLE, ref::random_unitary(4, 27)},
    };
}

// The smallest qubit that is not in `used`.
std::size_t free_qubit(const Qubits& used) {
    // For example, used = {0, n - 1} gives 1.
    std::size_t q = 0;
    while (std::find(used.begin(), used.end(), q) != used.end()) ++q;
    return q;
}

// Expected state: the dense reference's full operator on small states, the
// reference's direct application on larger ones.
ref::Vec expected(std::size_t n, const ref::Qubits& qubits, const ref::Qubits& controls,
                  const ref::Mat& u, const ref::Vec& psi) {
    // The full operator is 2^n x 2^n, so it is built only up to n = 5 (32x32).
    if (n <= 5) return ref::embed_controlled(n, qubits, controls, u) * psi;
    return ref::apply_controlled_on_qubits(n, qubits, controls, u, psi);
}

}  // namespace

// n = 4 against full operators; 10 (512 pairs, serial) and 11 (1024 pairs,
// parallel) for one target; 11 (512 quadruples) and 12 (1024) for two.
TEST(GateKernels, OneQubitGatesMatchReference) {
    // Targets are the lowest, a middle and the highest qubit. other is the opposite end and third
    // the lowest qubit left. For n = 4 and t = 0 these are 3 and 1.
    for (std::size_t n : {4u, 10u, 11u}) {
        const ref::Vec psi = ref::random_state(n, 100 + n);
        for (const GateCase& g : one_qubit_cases()) {
            for (std::size_t t : {std::size_t(0), n / 2, n - 1}) {
                const std::size_t other = t == 0 ? n - 1 : 0;
                const std::size_t third = free_qubit({t, other});
                for (const Qubits& controls : {Qubits{}, Qubits{other}, Qubits{other, third}}) {
                    for (bool dagger : {false, true}) {
                        SCOPED_TRACE("type " + name_of(g.type) + " n " + std::to_string(n) +
                                     " t " + std::to_string(t) + " controls " +
                                     std::to_string(controls.size()) + " dagger " +
                                     std::to_string(dagger));
                        State s;
                        s.init_state(n, to_flat(psi));
                        Flat m = row_major(g.matrix);
                        Qubits c = controls;
                        if (controls.empty())
                            s.apply_single_gate(t, m, dagger, g.type);
                        else
                            s.apply_controlled_single_gate(t, c, m, dagger, g.type);
                        // With dagger set, the kernel must match the reference applying the
                        // adjoint.
                        const ref::Mat u = dagger ? ref::Mat(g.matrix.adjoint()) : g.matrix;
                        const ref::Vec want = expected(n, {t}, ref_qubits(controls), u, psi);
                        EXPECT_LT(max_diff(s.get_state(), want), 1e-12);
                    }
                }
            }
        }
    }
}

TEST(GateKernels, TwoQubitGatesMatchReferenceInBothTargetOrders) {
    for (std::size_t n : {4u, 11u, 12u}) {
        const ref::Vec psi = ref::random_state(n, 200 + n);
        // Both orders of each pair: one with the targets at opposite ends of the index, one with
        // adjacent low qubits.
        const std::vector<std::pair<std::size_t, std::size_t>> pairs = {
            {0, n - 1}, {n - 1, 0}, {1, 2}, {2, 1}};
        for (const GateCase& g : two_qubit_cases()) {
            for (auto [q0, q1] : pairs) {
                for (const Qubits& controls : {Qubits{}, Qubits{free_qubit({q0, q1})}}) {
                    for (bool dagger : {false, true}) {
                        SCOPED_TRACE("type " + name_of(g.type) + " n " + std::to_string(n) +
                                     " q0 " + std::to_string(q0) + " q1 " + std::to_string(q1) +
                                     " controls " + std::to_string(controls.size()) +
                                     " dagger " + std::to_string(dagger));
                        State s;
                        s.init_state(n, to_flat(psi));
                        Flat m = row_major(g.matrix);
                        Qubits c = controls;
                        if (controls.empty())
                            s.apply_double_gate(q0, q1, m, dagger, g.type);
                        else
                            s.apply_controlled_double_gate(q0, q1, c, m, dagger, g.type);
                        const ref::Mat u = dagger ? ref::Mat(g.matrix.adjoint()) : g.matrix;
                        // Bit j of the reference operator stands for qubits[j].
                        const ref::Qubits qubits =
                            g.q0_high ? ref::Qubits{q1, q0} : ref::Qubits{q0, q1};
                        const ref::Vec want = expected(n, qubits, ref_qubits(controls), u, psi);
                        EXPECT_LT(max_diff(s.get_state(), want), 1e-12);
                    }
                }
            }
        }
    }
}

// P0, P1, P00 and P11 are skipped because they are projectors. The two-qubit half applies the
// dagger first, then the plain gate, under control 0.
TEST(GateKernels, GateThenDaggerRestoresState) {
    const std::size_t n = 6;
    const ref::Vec psi = ref::random_state(n, 7);
    for (const GateCase& g : one_qubit_cases()) {
        if (g.type == GateType::P0 || g.type == GateType::P1) continue;  // not unitary
        State s;
        s.init_state(n, to_flat(psi));
        Flat m1 = row_major(g.matrix), m2 = row_major(g.matrix);
        s.apply_single_gate(2, m1, false, g.type);
        s.apply_single_gate(2, m2, true, g.type);
        EXPECT_LT(max_diff(s.get_state(), psi), 1e-12) << name_of(g.type);
    }
    for (const GateCase& g : two_qubit_cases()) {
        if (g.type == GateType::P00 || g.type == GateType::P11) continue;
        State s;
        s.init_state(n, to_flat(psi));
        Flat m1 = row_major(g.matrix), m2 = row_major(g.matrix);
        Qubits controls{0};
        s.apply_controlled_double_gate(4, 1, controls, m1, true, g.type);
        s.apply_controlled_double_gate(4, 1, controls, m2, false, g.type);
        EXPECT_LT(max_diff(s.get_state(), psi), 1e-12) << name_of(g.type);
    }
}

TEST(GateKernels, FixedFormsOnBasisStates) {
    // CNOT with q0 = 1 (control), q1 = 0: |10> (index 2) -> index 3; index 1 stays.
    State s;
    // Index 2 has qubit 1 set and qubit 0 clear. With q0 = 1 as control, CNOT flips qubit 0 and
    // moves the amplitude to index 3.
    Flat basis2(4, 0.0);
    basis2[2] = 1;
    s.init_state(2, basis2);
    // An empty matrix: these fixed forms are expected to need none.
    Flat none;
    s.apply_double_gate(1, 0, none, false, GateType::CNOT);
    EXPECT_EQ(s.get_state()[3], cd(1));
    EXPECT_EQ(s.get_state()[2], cd(0));
    Flat basis1(4, 0.0);
    basis1[1] = 1;
    s.init_state(2, basis1);
    // Index 1 has the control qubit 1 clear, so the amplitude stays.
    s.apply_double_gate(1, 0, none, false, GateType::CNOT);
    EXPECT_EQ(s.get_state()[1], cd(1));

    // H on the zero state gives exactly 0.7071067811865476 twice.
    s.init_state(1, {});
    s.apply_single_gate(0, none, false, GateType::H);
    // Exact comparison: the kernel must give this double exactly, not just to within a tolerance.
    EXPECT_EQ(s.get_state()[0], cd(0.7071067811865476));
    EXPECT_EQ(s.get_state()[1], cd(0.7071067811865476));

    // X, Y twice, S then S-dagger and SWAP twice restore the state exactly.
    const Flat psi = to_flat(ref::random_state(3, 5));
    s.init_state(3, psi);
    for (GateType t : {GateType::X, GateType::Y}) {
        s.apply_single_gate(1, none, false, t);
        s.apply_single_gate(1, none, false, t);
    }
    s.apply_single_gate(2, none, false, GateType::S);
    s.apply_single_gate(2, none, true, GateType::S);
    s.apply_double_gate(0, 2, none, false, GateType::SWAP);
    s.apply_double_gate(0, 2, none, false, GateType::SWAP);
    // Exact comparison: each self-inverse pair, and S with S†, must restore the amplitudes with no
    // rounding.
    EXPECT_EQ(flat(s.get_state()), psi);
}

// The general kernel reads target 0 as row bit 0 and target 1 as row bit 1. The CNOT matrix's
// control, the high row bit, is therefore qubit 1, which is the specialised CNOT with q0 = 1 and
// q1 = 0.
TEST(GateKernels, GeneralFourByFourTakesFirstTargetAsLowBit) {
    // The textbook CNOT matrix (control on the high row bit) given to the
    // general kernel with targets (0, 1) makes qubit 1 the control.
    const Flat psi = to_flat(ref::random_state(2, 9));
    State a, b;
    a.init_state(2, psi);
    b.init_state(2, psi);
    Flat cnot = row_major(mat4({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0}));
    a.apply_double_gate(0, 1, cnot, false, GateType::ORACLE);
    Flat none;
    b.apply_double_gate(1, 0, none, false, GateType::CNOT);
    // Exact comparison of both states.
    EXPECT_EQ(a.get_state(), b.get_state());
}

TEST(GateKernels, ControlledKernelLeavesStateWhenControlIsClear) {
    const std::size_t n = 5;
    ref::Vec psi = ref::random_state(n, 31);
    // Every amplitude with qubit 3 set is zeroed. A control on qubit 3 then leaves nothing to act
    // on, and the state must come back unchanged bit for bit.
    for (Eigen::Index i = 0; i < psi.size(); ++i)
        if (i & 8) psi[i] = 0;  // qubit 3 reads 0 with certainty
    for (const GateCase& g : one_qubit_cases()) {
        State s;
        s.init_state(n, to_flat(psi));
        Flat m = row_major(g.matrix);
        Qubits controls{3};
        s.apply_controlled_single_gate(1, controls, m, false, g.type);
        EXPECT_EQ(flat(s.get_state()), to_flat(psi)) << name_of(g.type);
    }
    for (const GateCase& g : two_qubit_cases()) {
        State s;
        s.init_state(n, to_flat(psi));
        Flat m = row_major(g.matrix);
        Qubits controls{3};
        s.apply_controlled_double_gate(0, 4, controls, m, false, g.type);
        EXPECT_EQ(flat(s.get_state()), to_flat(psi)) << name_of(g.type);
    }
}

namespace {

// Runs the kernels in the given forms for the lifetime of the object.
class FormsScope {
public:
    using Forms = Tavro3::kernels::KernelForms;
    // Selects the kernel forms every following gate call uses.
    explicit FormsScope(Forms f) { Tavro3::kernels::internal::set_kernel_forms(f); }
    // Destruction sets Fast, not whatever forms were in force before construction.
    ~FormsScope() { Tavro3::kernels::internal::set_kernel_forms(Forms::Fast); }
};

// The highest qubit of n that is not in `used`.
std::size_t high_free_qubit(std::size_t n, const Qubits& used) {
    // For example, n = 12 with used = {11} gives 10.
    std::size_t q = n - 1;
    while (std::find(used.begin(), used.end(), q) != used.end()) --q;
    return q;
}

}  // namespace

// The vectorised, the structured scalar and the reference (scalar general)
// forms of every kernel: each against the dense reference, and the first two
// against the reference form to 1e-14. Targets 0 and 1 (members inside one
// vector or two adjacent ones), middle and high; no control, a high control
// and a control on qubit 0 or 1 (which the vector loops leave to the scalar
// ones, tried on small states); dagger; states of 2 to 4 qubits (one or two
// vector steps, serial) and one above the serial/parallel cut-off.
TEST(GateKernels, EveryKernelFormMatchesReference) {
    using Tavro3::kernels::KernelForms;
    // The forms scope ends when the lambda returns, so each run sets its forms afresh and leaves
    // Fast behind.
    const auto run = [](KernelForms forms, const Flat& psi, std::size_t n, const Qubits& targets,
                        const Qubits& controls, const GateCase& g, bool dagger) {
        FormsScope scope(forms);
        State s;
        s.init_state(n, psi);
        Flat m = row_major(g.matrix);
        Qubits c = controls;
        if (targets.size() == 1 && c.empty()) s.apply_single_gate(targets[0], m, dagger, g.type);
        if (targets.size() == 1 && !c.empty())
            s.apply_controlled_single_gate(targets[0], c, m, dagger, g.type);
        if (targets.size() == 2 && c.empty())
            s.apply_double_gate(targets[0], targets[1], m, dagger, g.type);
        if (targets.size() == 2 && !c.empty())
            s.apply_controlled_double_gate(targets[0], targets[1], c, m, dagger, g.type);
        return flat(s.get_state());
    };
    const auto check = [&](std::size_t n, const ref::Vec& psi_ref, const Qubits& targets,
                           const GateCase& g) {
        const Flat psi = to_flat(psi_ref);
        std::vector<Qubits> control_sets = {{}};
        // A high control exists only when some qubit is not a target. Two targets on two qubits
        // get no control.
        if (n > targets.size()) control_sets.push_back({high_free_qubit(n, targets)});
        // The scalar fallback for a low control: on small states only.
        if (n > targets.size() && n < 10) control_sets.push_back({free_qubit(targets)});
        for (const Qubits& controls : control_sets) {
            for (bool dagger : {false, true}) {
                SCOPED_TRACE("type " + name_of(g.type) + " n " + std::to_string(n) + " t " +
                             std::to_string(targets[0]) + "," + std::to_string(targets.back()) +
                             " controls " + (controls.empty() ? "-" : std::to_string(controls[0])) +
                             " dagger " + std::to_string(dagger));
                // The reference form is checked against the dense reference to 1e-12. The scalar
                // and fast forms must then match the reference form to the tighter 1e-14.
                const Flat reference =
                    run(KernelForms::Reference, psi, n, targets, controls, g, dagger);
                const ref::Mat u = dagger ? ref::Mat(g.matrix.adjoint()) : g.matrix;
                // For specialised two-qubit types the first target is the high bit, so the
                // reference gets the pair reversed.
                const ref::Qubits qubits = targets.size() == 2 && g.q0_high
                                               ? ref::Qubits{targets[1], targets[0]}
                                               : ref_qubits(targets);
                const ref::Vec want = expected(n, qubits, ref_qubits(controls), u, psi_ref);
                EXPECT_LT(max_diff(reference, want), 1e-12);
                for (KernelForms forms : {KernelForms::Scalar, KernelForms::Fast}) {
                    const Flat got = run(forms, psi, n, targets, controls, g, dagger);
                    EXPECT_LT(max_diff(got, to_vec(reference)), 1e-14);
                }
            }
        }
    };
    // The filter drops targets that do not exist. For n = 2, n / 2 + 1 = 2 is skipped.
    for (std::size_t n : {2u, 3u, 11u}) {
        const ref::Vec psi = ref::random_state(n, 500 + n);
        for (const GateCase& g : one_qubit_cases())
            for (std::size_t t : {std::size_t(0), std::size_t(1), n / 2 + 1, n - 1})
                if (t < n) check(n, psi, {t}, g);
    }
    // For n = 3 the pair {2, n - 1} is {2, 2} and is skipped by the check below.
    for (std::size_t n : {3u, 4u, 12u}) {
        const ref::Vec psi = ref::random_state(n, 600 + n);
        const std::vector<Qubits> pairs = {{0, 1}, {1, 0}, {0, n - 1}, {n - 1, 0}, {1, 2},
                                           {2, n - 1}, {n - 1, n - 2}};
        for (const GateCase& g : two_qubit_cases())
            for (const Qubits& targets : pairs)
                if (targets[0] != targets[1]) check(n, psi, targets, g);
    }
}

namespace {

// Lowers the qubit from which the one- and two-qubit loops stage far-apart
// members through a buffer, for the lifetime of the object.
class StagedFrom {
public:
    // Lowers the qubit from which far-apart members are staged through a buffer. Destruction
    // restores kFarTargetLog2.
    explicit StagedFrom(std::size_t q) { Tavro3::kernels::internal::set_far_target_log2_for_testing(q); }
    ~StagedFrom() {
        Tavro3::kernels::internal::set_far_target_log2_for_testing(Tavro3::kernels::kFarTargetLog2);
    }
};

// The gate applied once by the plain loops and once by the staged ones.
struct PlainAndStaged {
    // The final amplitudes from each run of the same gate.
    Flat plain, staged;
};

// Runs apply twice from psi: first plain, then with staging from qubit 9. The unique_ptr keeps the
// lowered threshold alive only for the second iteration, so it is restored before run_both
// returns.
template <typename Apply>
PlainAndStaged run_both(const Flat& psi, std::size_t n, Apply&& apply) {
    PlainAndStaged out;
    for (bool staged : {false, true}) {
        std::unique_ptr<StagedFrom> lowered;
        if (staged) lowered = std::make_unique<StagedFrom>(9);
        State s;
        s.init_state(n, psi);
        apply(s);
        (staged ? out.staged : out.plain) = flat(s.get_state());
    }
    return out;
}

}  // namespace

// Members of a pair or quadruple far apart in memory go through per-thread
// buffers in chunks of 256; on 12 qubits with staging from qubit 9 on, the
// chunks cover targets below the chunk (lo inside a run) and above it, and
// controls that vary inside a chunk and that are fixed over one (whole chunks
// skipped). Results must equal the plain loops' bit for bit.
TEST(GateKernels, StagedLoopsForFarTargetsEqualPlainLoops) {
    // 12 qubits with staging from 9: targets 9 and 11 are far and are staged, while lower ones are
    // not.
    const std::size_t n = 12;
    const ref::Vec psi_ref = ref::random_state(n, 300);
    const Flat psi = to_flat(psi_ref);
    // Control 4 lies below the staging qubit and 10 above it; {4, 10} combines both.
    const std::vector<Qubits> control_sets = {{}, {4}, {10}, {4, 10}};
    for (const GateCase& g : one_qubit_cases()) {
        for (std::size_t t : {std::size_t(9), std::size_t(11)}) {
            for (Qubits controls : control_sets) {
                controls.erase(std::remove(controls.begin(), controls.end(), t), controls.end());
                for (bool dagger : {false, true}) {
                    SCOPED_TRACE("type " + name_of(g.type) + " t " + std::to_string(t) +
                                 " controls " + std::to_string(controls.size()) + " dagger " +
                                 std::to_string(dagger));
                    const auto both = run_both(psi, n, [&](State& s) {
                        Flat m = row_major(g.matrix);
                        Qubits c = controls;
                        if (c.empty())
                            s.apply_single_gate(t, m, dagger, g.type);
                        else
                            s.apply_controlled_single_gate(t, c, m, dagger, g.type);
                    });
                    // Staged and plain results must be equal bit for bit, not merely close.
                    EXPECT_EQ(both.staged, both.plain);
                    const ref::Mat u = dagger ? ref::Mat(g.matrix.adjoint()) : g.matrix;
                    EXPECT_LT(max_diff(both.staged, expected(n, {t}, ref_qubits(controls), u,
                                                             psi_ref)),
                              1e-12);
                }
            }
        }
    }
    // Pairs with one far and one near target in both orders, with both targets far, and with both
    // at the top.
    const std::vector<std::pair<std::size_t, std::size_t>> pairs = {
        {11, 0}, {0, 11}, {3, 9}, {9, 3}, {8, 11}, {11, 8}, {9, 11}, {11, 9}};
    for (const GateCase& g : two_qubit_cases()) {
        for (auto [q0, q1] : pairs) {
            // Qubit 8 lies inside the staged chunk when the low target is inside
            // it (pair (3, 9)): it varies within a chunk and must not be taken
            // as fixed over one.
            for (Qubits controls :
                 {Qubits{}, Qubits{free_qubit({q0, q1})}, Qubits{10}, Qubits{8}}) {
                // A single control equal to a target is skipped. Control 8 is dropped for the
                // pairs (8, 11) and (11, 8).
                if (controls.size() == 1 && (controls[0] == q0 || controls[0] == q1)) continue;
                for (bool dagger : {false, true}) {
                    SCOPED_TRACE("type " + name_of(g.type) + " q0 " + std::to_string(q0) +
                                 " q1 " + std::to_string(q1) + " controls " +
                                 std::to_string(controls.size()) + " dagger " +
                                 std::to_string(dagger));
                    // Structured bindings cannot be captured by name before C++20, so q0 and q1
                    // are copied by init-capture.
                    const auto both = run_both(psi, n, [&, q0 = q0, q1 = q1](State& s) {
                        Flat m = row_major(g.matrix);
                        Qubits c = controls;
                        if (c.empty())
                            s.apply_double_gate(q0, q1, m, dagger, g.type);
                        else
                            s.apply_controlled_double_gate(q0, q1, c, m, dagger, g.type);
                    });
                    EXPECT_EQ(both.staged, both.plain);
                    const ref::Mat u = dagger ? ref::Mat(g.matrix.adjoint()) : g.matrix;
                    const ref::Qubits qubits =
                        g.q0_high ? ref::Qubits{q1, q0} : ref::Qubits{q0, q1};
                    EXPECT_LT(
                        max_diff(both.staged, expected(n, qubits, ref_qubits(controls), u, psi_ref)),
                        1e-12);
                }
            }
        }
    }
}

namespace {

// f must throw std::runtime_error and leave every amplitude exactly as before.
template <typename F>
void expect_refused_unchanged(State& s, F&& f) {
    const Flat before = flat(s.get_state());
    EXPECT_THROW(f(), std::runtime_error);
    EXPECT_EQ(flat(s.get_state()), before);
}

}  // namespace

TEST(GateKernels, UnknownGateTypesAndShortCPMatrixAreRefused) {
    State s = random_state(3, 1);
    const Flat before = flat(s.get_state());
    Flat m = row_major(ref::identity(2));
    Qubits controls{2};
    // The message names the refused type by its enum's integer value.
    expect_throw_text<std::runtime_error>([&] { s.apply_single_gate(0, m, false, GateType::TOFFOLI); },
                                          "Error: gate type: 39");
    expect_throw_text<std::runtime_error>([&] { s.apply_single_gate(0, m, false, GateType(14)); },
                                          "Error: gate type: 14");
    expect_throw_text<std::runtime_error>(
        [&] { s.apply_controlled_single_gate(0, controls, m, false, GateType::CNOT); },
        "Error: gate type: 26");
    expect_throw_text<std::runtime_error>([&] { s.apply_double_gate(0, 1, m, false, GateType::U4); },
                                          "Error: gate type: 23");
    // CP needs all 16 entries. Eight are refused with or without controls, and the refused matrix
    // must stay unchanged.
    Flat eight(8, cd(1));
    expect_throw_text<std::runtime_error>([&] { s.apply_double_gate(0, 1, eight, true, GateType::CP); },
                                          "_CP requires a 4x4 matrix (16 elements)");
    expect_throw_text<std::runtime_error>(
        [&] { s.apply_controlled_double_gate(0, 1, controls, eight, true, GateType::CP); },
        "_CP requires a 4x4 matrix (16 elements)");
    EXPECT_EQ(eight, Flat(8, cd(1)));
    EXPECT_EQ(flat(s.get_state()), before);
}

TEST(GateKernels, OutOfRangeRepeatedAndShortInputsAreRefusedBeforeTheLoop) {
    State s = random_state(3, 2);
    Flat m2x2 = row_major(ref::random_unitary(2, 3));
    Flat m4x4 = row_major(ref::random_unitary(4, 3));
    Flat shorter(3, cd(1));
    Qubits ctl_target{1}, ctl_high{3};
    // Target 3 is not below n = 3.
    expect_refused_unchanged(s, [&] { s.apply_single_gate(3, m2x2, false, GateType::X); });
    // Target 64 is beyond every bit of a 64-bit index.
    expect_refused_unchanged(s, [&] { s.apply_single_gate(64, m2x2, false, GateType::U3); });
    // Three entries are too few for a 2x2 matrix. Two different types are checked.
    expect_refused_unchanged(s, [&] { s.apply_single_gate(0, shorter, false, GateType::U3); });
    expect_refused_unchanged(s, [&] { s.apply_single_gate(0, shorter, false, GateType::RZ); });
    // The control is the target itself.
    expect_refused_unchanged(
        s, [&] { s.apply_controlled_single_gate(1, ctl_target, m2x2, false, GateType::H); });
    // Control 3 is not below n = 3.
    expect_refused_unchanged(
        s, [&] { s.apply_controlled_single_gate(1, ctl_high, m2x2, false, GateType::H); });
    // Both targets are the same qubit.
    expect_refused_unchanged(s, [&] { s.apply_double_gate(1, 1, m4x4, false, GateType::SWAP); });
    expect_refused_unchanged(s, [&] { s.apply_double_gate(0, 5, m4x4, false, GateType::CNOT); });
    // A 2x2 matrix is refused where a 4x4 one is needed.
    expect_refused_unchanged(s, [&] { s.apply_double_gate(0, 2, m2x2, false, GateType::CU); });
    expect_refused_unchanged(s, [&] { s.apply_double_gate(0, 2, m2x2, false, GateType::RXX); });
    // The control coincides with target 1.
    expect_refused_unchanged(s, [&] {
        s.apply_controlled_double_gate(0, 1, ctl_target, m4x4, false, GateType::CZ);
    });
    // A state moved out is no longer prepared for its qubit count.
    s.take_state();
    // After take_state the state has to be initialised again before any gate is accepted.
    EXPECT_THROW(s.apply_single_gate(0, m2x2, false, GateType::X), std::runtime_error);
}
