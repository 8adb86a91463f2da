// Every gate kind's bare, ordered and expanded matrices against operators built
// independently from Pauli matrices, Kronecker products and bit permutations.
#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "support/DenseReference.h"

namespace {

using Tavro3::GateType;
using Tavro3::QGate;
using Tavro3::QubitVector;
using cd = std::complex<double>;
using ref::Mat;

const double kPi = 3.14159265358979323846;
const cd kI(0, 1);

Mat diag(std::vector<cd> d) {
    Mat m = Mat::Zero(d.size(), d.size());
    for (std::size_t i = 0; i < d.size(); ++i) m(i, i) = d[i];
    return m;
}
Mat phase_gate(double t) { return diag({1, std::exp(kI * t)}); }
Mat rot(const Mat& p, double t) { return ref::pauli_rotation(p, t); }
// e^{i(phi+lambda)/2} RZ(phi) RY(theta) RZ(lambda)
Mat u3(double t, double f, double l) {
    return std::exp(kI * (f + l) / 2.0) * rot(ref::pauli_z(), f) * rot(ref::pauli_y(), t) *
           rot(ref::pauli_z(), l);
}
Mat u4(double a, double b, double g, double d) {
    return std::exp(kI * a) * rot(ref::pauli_z(), b) * rot(ref::pauli_y(), g) *
           rot(ref::pauli_z(), d);
}
// Two-qubit operators on listed targets (bit 0 = first listed, bit 1 = second):
// kron(B, A) applies A to the first listed target and B to the second.
Mat on2(const Mat& first, const Mat& second) { return ref::kron(second, first); }
// U on the second listed target, controlled by the first.
Mat controlled_by_first(const Mat& u) { return ref::embed_controlled(2, {1}, {0}, u); }

struct Kind {
    GateType type;
    std::size_t targets;
    std::vector<double> params;
    // The operator on the listed targets, bit j of its index = j-th listed target
    // (for a kind read by rank: bit j = j-th smallest target, whatever the list).
    std::function<Mat(const std::vector<double>&)> listed;
    bool unitary = true;
    // The bare form lists the targets from the highest index bit down (CNOT, CU).
    bool bare_high_first = false;
    // Read by rank of qubit number rather than by list position (TOFFOLI).
    bool by_rank = false;
};

std::vector<Kind> all_kinds() {
    const Mat X = ref::pauli_x(), Y = ref::pauli_y(), Z = ref::pauli_z(), I2 = ref::identity(2);
    const Mat XX = on2(X, X), YY = on2(Y, Y), ZZ = on2(Z, Z);
    using P = const std::vector<double>&;
    return {
        {GateType::P0, 1, {}, [](P) { return diag({1, 0}); }, false},
        {GateType::P1, 1, {}, [](P) { return diag({0, 1}); }, false},
        {GateType::I, 1, {}, [=](P) { return I2; }},
        {GateType::X, 1, {}, [=](P) { return X; }},
        {GateType::Y, 1, {}, [=](P) { return Y; }},
        {GateType::Z, 1, {}, [=](P) { return Z; }},
        {GateType::X1, 1, {}, [=](P) { return rot(X, kPi / 2); }},
        {GateType::Y1, 1, {}, [=](P) { return rot(Y, kPi / 2); }},
        {GateType::Z1, 1, {}, [=](P) { return rot(Z, kPi / 2); }},
        {GateType::H, 1, {}, [](P) { return ref::hadamard(); }},
        {GateType::T, 1, {}, [](P) { return phase_gate(kPi / 4); }},
        {GateType::S, 1, {}, [](P) { return phase_gate(kPi / 2); }},
        {GateType::P, 1, {0.7}, [](P p) { return phase_gate(p[0]); }},
        {GateType::RX, 1, {0.3}, [=](P p) { return rot(X, p[0]); }},
        {GateType::RY, 1, {-1.1}, [=](P p) { return rot(Y, p[0]); }},
        {GateType::RZ, 1, {2.5}, [=](P p) { return rot(Z, p[0]); }},
        {GateType::RPHI, 1, {0.9, 0.4},
         [=](P p) { return rot(std::cos(p[1]) * X + std::sin(p[1]) * Y, p[0]); }},
        {GateType::U1, 1, {-0.6}, [](P p) { return phase_gate(p[0]); }},
        {GateType::U2, 1, {0.3, 1.2}, [](P p) { return u3(kPi / 2, p[0], p[1]); }},
        {GateType::U3, 1, {0.8, -0.5, 2.2}, [](P p) { return u3(p[0], p[1], p[2]); }},
        {GateType::U4, 1, {0.4, 1.3, -0.7, 2.9}, [](P p) { return u4(p[0], p[1], p[2], p[3]); }},
        {GateType::P00, 2, {}, [](P) { return diag({1, 1, 1, 0}); }, false},
        {GateType::P11, 2, {}, [](P) { return diag({0, 0, 0, 1}); }, false},
        {GateType::CNOT, 2, {}, [=](P) { return controlled_by_first(X); }, true, true},
        {GateType::CZ, 2, {}, [=](P) { return controlled_by_first(Z); }},
        {GateType::CU, 2, {0.4, 1.3, -0.7, 2.9},
         [](P p) { return controlled_by_first(u4(p[0], p[1], p[2], p[3])); }, true, true},
        {GateType::CP, 2, {1.9}, [](P p) { return controlled_by_first(phase_gate(p[0])); }},
        {GateType::MS, 2, {}, [=](P) { return rot(XX, kPi / 2); }},
        {GateType::RYY, 2, {0.45}, [=](P p) { return rot(YY, p[0]); }},
        {GateType::RXX, 2, {-2.1}, [=](P p) { return rot(XX, p[0]); }},
        {GateType::RZZ, 2, {1.3}, [=](P p) { return rot(ZZ, p[0]); }},
        // Z on the first listed target, X on the second.
        {GateType::RZX, 2, {0.8}, [=](P p) { return rot(on2(Z, X), p[0]); }},
        {GateType::ISWAP, 2, {}, [=](P) { return Mat(rot(XX, -kPi / 2) * rot(YY, -kPi / 2)); }},
        {GateType::SQISWAP, 2, {},
         [=](P) { return Mat(rot(XX, -kPi / 4) * rot(YY, -kPi / 4)); }},
        {GateType::SWAP, 2, {}, [](P) { return ref::bit_permutation(2, {1, 0}); }},
        // The smallest target is flipped when the two larger ones are 1.
        {GateType::TOFFOLI, 3, {}, [=](P) { return ref::embed_controlled(3, {0}, {1, 2}, X); },
         true, false, true},
    };
}

std::vector<QubitVector> target_orders(std::size_t k) {
    switch (k) {
        case 1: return {{3}};
        case 2: return {{1, 3}, {3, 1}};
        default: return {{1, 3, 5}, {5, 1, 3}, {3, 5, 1}};
    }
}

std::vector<std::size_t> ranks(const QubitVector& of, const QubitVector& among) {
    QubitVector sorted(among);
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::size_t> r;
    for (auto q : of) r.push_back(std::find(sorted.begin(), sorted.end(), q) - sorted.begin());
    return r;
}

QubitVector as_qubits(const std::vector<std::size_t>& v) { return QubitVector(v.begin(), v.end()); }

// The operator U (bit j = listed target j) over all of the gate's qubits in ascending order.
Mat expanded_reference(const Mat& u, const QubitVector& targets, const QubitVector& controls,
                       bool dagger) {
    QubitVector all(controls);
    all.insert(all.end(), targets.begin(), targets.end());
    Mat m = ref::embed_controlled(all.size(), as_qubits(ranks(targets, all)),
                                  as_qubits(ranks(controls, all)), u);
    return dagger ? Mat(m.adjoint()) : m;
}

Mat bare_reference(const Kind& kind, const Mat& u) {
    if (!kind.bare_high_first) return u;
    QubitVector high_first;
    for (std::size_t j = 0; j < kind.targets; ++j) high_first.push_back(kind.targets - 1 - j);
    return ref::embed(kind.targets, high_first, u);
}

bool is_unitary(const Mat& m) {
    return ref::max_abs_diff(m.adjoint() * m, ref::identity(m.rows())) < 1e-12;
}

constexpr double kTol = 1e-12;

TEST(GateMatrixReference, EveryKindEveryFormAgainstReference) {
    const std::vector<QubitVector> control_sets = {{}, {2}, {4, 0}};
    for (const Kind& kind : all_kinds()) {
        const std::string name = Tavro3::gate_name_of(kind.type);
        SCOPED_TRACE(name);
        const Mat u = kind.listed(kind.params);
        ASSERT_EQ(u.rows(), 1 << kind.targets);

        // Bare form: from the kind alone; parameters beyond those read are ignored.
        const Mat bare = bare_reference(kind, u);
        std::vector<double> extra = kind.params;
        extra.push_back(5.0);
        EXPECT_LT(ref::max_abs_diff(Tavro3::get_unitary_matrix(kind.type, kind.params), bare),
                  kTol);
        EXPECT_LT(ref::max_abs_diff(Tavro3::get_unitary_matrix(kind.type, extra), bare), kTol);
        EXPECT_EQ(is_unitary(bare), kind.unitary);

        for (const QubitVector& listed : target_orders(kind.targets)) {
            const QubitVector targets = listed;
            QubitVector read_as = listed;  // the target standing for bit j of u
            if (kind.by_rank) std::sort(read_as.begin(), read_as.end());
            // Ordered form: bit m = m-th smallest target.
            const Mat ordered = ref::embed(kind.targets, as_qubits(ranks(read_as, targets)), u);
            for (const QubitVector& controls : control_sets) {
                for (bool dagger : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << "targets " << testing::PrintToString(targets) << " controls "
                                 << testing::PrintToString(controls) << " dagger " << dagger);
                    QGate g(kind.type, targets, controls, kind.params);
                    g.set_dagger(dagger);
                    EXPECT_LT(ref::max_abs_diff(g.matrix(false), bare), kTol);
                    EXPECT_LT(ref::max_abs_diff(g.matrix_not_expanded(), bare), kTol);
                    EXPECT_LT(ref::max_abs_diff(
                                  Tavro3::get_unitary_matrix_order(g, kind.params), ordered),
                              kTol);
                    EXPECT_LT(ref::max_abs_diff(g.matrix_expanded(), ordered), kTol);
                    const Mat expanded = g.matrix(true);
                    ASSERT_EQ(expanded.rows(), 1 << (targets.size() + controls.size()));
                    EXPECT_LT(ref::max_abs_diff(
                                  expanded, expanded_reference(u, read_as, controls, dagger)),
                              kTol);
                    if (kind.unitary) EXPECT_TRUE(is_unitary(expanded));
                }
            }
        }
    }
}

// An oracle's stored matrix is read with bit j on its j-th listed target when it
// has two targets, and on its j-th smallest target otherwise.
TEST(GateMatrixReference, OracleEveryOrder) {
    const std::vector<QubitVector> target_lists = {{3},       {1, 3},    {3, 1},   {0, 2, 4},
                                                   {4, 0, 2}, {2, 4, 0}, {6, 1, 3, 0}};
    std::uint64_t seed = 11;
    for (const QubitVector& targets : target_lists) {
        const Mat u = ref::random_unitary(std::size_t(1) << targets.size(), seed++);
        QubitVector read_as = targets;
        if (targets.size() != 2) std::sort(read_as.begin(), read_as.end());
        const Mat ordered = ref::embed(targets.size(), as_qubits(ranks(read_as, targets)), u);
        for (const QubitVector& controls : {QubitVector{}, QubitVector{5}, QubitVector{7, 8}}) {
            for (bool dagger : {false, true}) {
                SCOPED_TRACE(testing::Message() << testing::PrintToString(targets) << " controls "
                                                << testing::PrintToString(controls) << " dagger "
                                                << dagger);
                QGate g = Tavro3::Oracle(targets, u);
                g.set_controls(controls).set_dagger(dagger);
                EXPECT_EQ(g.matrix(false), u);
                EXPECT_LT(ref::max_abs_diff(Tavro3::get_unitary_matrix_order(g, {}), ordered),
                          kTol);
                EXPECT_LT(ref::max_abs_diff(g.matrix_expanded(), ordered), kTol);
                EXPECT_LT(ref::max_abs_diff(g.matrix(true),
                                            expanded_reference(u, read_as, controls, dagger)),
                          kTol);
            }
        }
    }
}

TEST(GateMatrixReference, EchoAndIdleAreIdentity) {
    for (GateType type : {GateType::ECHO, GateType::IDLE}) {
        for (const QubitVector& targets : {QubitVector{2}, QubitVector{0, 1, 2}}) {
            QGate g(type, targets, {});
            EXPECT_EQ(g.matrix(false), ref::identity(2));
            EXPECT_EQ(g.matrix(true), ref::identity(std::size_t(1) << targets.size()));
            g.add_controls({5});
            EXPECT_EQ(g.matrix(true), ref::identity(std::size_t(2) << targets.size()));
        }
    }
}

// Worked cases with explicit entries.
TEST(GateMatrixReference, ExplicitControlledEntries) {
    // X with target 1 and control 0, and a CNOT 0 -> 1.
    Mat cx01 = Mat::Zero(4, 4);
    cx01(0, 0) = cx01(2, 2) = cx01(3, 1) = cx01(1, 3) = 1;
    EXPECT_EQ(QGate(GateType::X, {1}, {0}, {}).matrix(true), cx01);
    EXPECT_EQ(Tavro3::CNOT(0, 1).matrix(true), cx01);
    Mat cx10 = Mat::Zero(4, 4);
    cx10(0, 0) = cx10(1, 1) = cx10(3, 2) = cx10(2, 3) = 1;
    EXPECT_EQ(QGate(GateType::X, {0}, {1}, {}).matrix(true), cx10);
    EXPECT_EQ(Tavro3::CNOT(1, 0).matrix(true), cx10);

    // H with controls [2, 0] and target 1 sits on rows and columns 5 and 7.
    Mat h = Mat::Identity(8, 8);
    const Mat hd = ref::hadamard();
    h(5, 5) = hd(0, 0);
    h(7, 5) = hd(1, 0);
    h(5, 7) = hd(0, 1);
    h(7, 7) = hd(1, 1);
    EXPECT_LT(ref::max_abs_diff(QGate(GateType::H, {1}, {2, 0}, {}).matrix(true), h), kTol);

    // The bare form of a daggered gate is not transposed; the expanded form is.
    QGate sd = QGate(GateType::S, {0}, {}).dagger();
    EXPECT_LT(ref::max_abs_diff(sd.matrix(false), phase_gate(kPi / 2)), kTol);
    EXPECT_LT(ref::max_abs_diff(sd.matrix(true), phase_gate(-kPi / 2)), kTol);
}

}  // namespace
