/*
 * Checks the gate factories and the gate implementation. The named factories must place targets
 * and angles as given, implement must put controls before targets in qubits(), and each refusal
 * must have an exact exception type, message and stderr line. U4 tests rebuild unitaries from four
 * angles. Oracle tests pin the order of its checks (unitarity, then size, then duplicate qubits),
 * the 1e-6 unitarity tolerance, and the fact that only the duplicate check writes a report line.
 */
#include <cmath>
#include <complex>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "gates/GateTestSupport.h"
#include "support/DenseReference.h"

namespace {

using Tavro3::GateType;
using Tavro3::MatrixXcd;
using Tavro3::QGate;
using Tavro3::QubitVector;
using gate_tests::capture_failure;
using cd = std::complex<double>;

// Used for the expected U4 angles, which are compared to within 1e-15.
const double kPi = 3.14159265358979323846;

// Checks a factory-made gate with no controls and no dagger; targets and parameters must match in
// order, not just as sets.
void expect_plain(const QGate& g, GateType type, const char* name, const QubitVector& targets,
                  const std::vector<double>& params) {
    EXPECT_EQ(g.gate_type(), type);
    EXPECT_EQ(g.name(), name);
    EXPECT_EQ(g.target_qubits(), targets);
    EXPECT_TRUE(g.control_qubits().empty());
    EXPECT_EQ(g.parameters(), params);
    EXPECT_FALSE(g.is_dagger());
}

TEST(GateFactories, PlaceQubitsAndAngles) {
    expect_plain(Tavro3::H(3), GateType::H, "H", {3}, {});
    expect_plain(Tavro3::T(0), GateType::T, "T", {0}, {});
    expect_plain(Tavro3::P(1, 0.25), GateType::P, "P", {1}, {0.25});
    expect_plain(Tavro3::RX(2, -1.5), GateType::RX, "RX", {2}, {-1.5});
    expect_plain(Tavro3::U1(4, 3.0), GateType::U1, "U1", {4}, {3.0});
    expect_plain(Tavro3::CNOT(2, 5), GateType::CNOT, "CNOT", {2, 5}, {});
    expect_plain(Tavro3::SWAP(6, 1), GateType::SWAP, "SWAP", {6, 1}, {});
    // Repeats within the target list are not looked for.
    EXPECT_EQ(Tavro3::CNOT(3, 3).target_qubits(), (QubitVector{3, 3}));
    EXPECT_EQ(Tavro3::SWAP(1, 1).target_qubits(), (QubitVector{1, 1}));
}

TEST(GateImplementation, BuildsWithControls) {
    // implement takes type, targets, controls and angles; qubits() lists the controls 0 and 2
    // first, then the target 1.
    QGate g = Tavro3::gate_implementation().implement(GateType::RY, {1}, {0, 2}, {0.5});
    EXPECT_EQ(g.name(), "RY");
    EXPECT_EQ(g.qubits(), (QubitVector{0, 2, 1}));
}

TEST(GateImplementation, ControlEqualToTargetReportsFirstTarget) {
    auto f = capture_failure<std::runtime_error>([] {
        // Both targets also appear among the controls; the message names 1, the first target, and
        // not 2.
        Tavro3::gate_implementation().implement(GateType::CNOT, {1, 2}, {2, 1}, {});
    });
    ASSERT_TRUE(f.thrown) << f.what;
    EXPECT_EQ(f.what, "You have set same control and target qubit 1");
    // Every refusal from implement reports the same file, line and function, whichever gate was
    // asked for.
    EXPECT_EQ(f.stderr_text,
              "QGate.h 265 Tavro3::QGateImplementation::implement "
              "You have set same control and target qubit 1\n");
}

TEST(GateImplementation, UnnamedTypeBecomesRuntimeError) {
    auto f = capture_failure<std::runtime_error>([] {
        // A value cast to GateType that the implementation has no entry for; the failed lookup's
        // text reaches the caller as a runtime_error.
        Tavro3::gate_implementation().implement(static_cast<GateType>(14), {0}, {}, {});
    });
    ASSERT_TRUE(f.thrown) << f.what;  // a runtime error, no longer out-of-range
    EXPECT_EQ(f.what, "invalid map<K, T> key");
    EXPECT_EQ(f.stderr_text,
              "QGate.h 265 Tavro3::QGateImplementation::implement invalid map<K, T> key\n");
}

// A NaN or infinite angle is refused with an invalid-argument error naming the
// gate, its qubits and the angle, after the report line.
TEST(GateImplementation, RefusesAnglesThatAreNotFinite) {
    // HUGE_VAL is positive infinity; nan("") is a quiet NaN.
    const double nan = std::nan(""), inf = HUGE_VAL;
    struct Case {
        const char* name;
        std::function<void()> build;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"P", [&] { Tavro3::P(1, nan); }, "P on qubit 1: angle 0 is nan"},
        {"U1", [&] { Tavro3::U1(4, -inf); }, "U1 on qubit 4: angle 0 is -inf"},
        {"U4 of a NaN matrix", [&] { Tavro3::U4(2, Eigen::Matrix2cd::Constant(cd(nan, 0))); },
         "U4 on qubit 2: angle 0 is nan"},
        {"U3, third angle", [&] {
             Tavro3::gate_implementation().implement(GateType::U3, {0}, {}, {0.1, 0.2, inf});
         }, "U3 on qubit 0: angle 2 is inf"},
        {"controlled RZZ", [&] {
             // The message lists only the two targets, not the control 1.
             Tavro3::gate_implementation().implement(GateType::RZZ, {3, 5}, {1}, {inf});
         }, "RZZ on qubits 3, 5: angle 0 is inf"},
    };
    for (const Case& c : cases) {
        auto f = capture_failure<std::invalid_argument>(c.build);
        ASSERT_TRUE(f.thrown) << c.name << ": " << f.what;
        // Every message ends with the same suffix, and the stderr line carries the same text.
        const std::string text = std::string(c.text) + "; gate angles must be finite numbers.";
        EXPECT_EQ(f.what, text) << c.name;
        EXPECT_EQ(f.stderr_text, "QGate.h 265 Tavro3::QGateImplementation::implement " + text + "\n")
            << c.name;
    }
}

TEST(GateFactoriesU4, AnglesOfIdentityAndX) {
    // The identity gives four zero angles; X gives (π/2, −π, π, 0) within 1e-15.
    EXPECT_EQ(Tavro3::U4(0, Eigen::Matrix2cd::Identity()).parameters(),
              (std::vector<double>{0, 0, 0, 0}));
    Eigen::Matrix2cd x;
    x << 0, 1, 1, 0;
    const auto p = Tavro3::U4(0, x).parameters();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_NEAR(p[0], kPi / 2, 1e-15);
    EXPECT_NEAR(p[1], -kPi, 1e-15);
    EXPECT_NEAR(p[2], kPi, 1e-15);
    EXPECT_NEAR(p[3], 0, 1e-15);
}

// The U4 gate built from a unitary has that unitary as its matrix, in both forms.
TEST(GateFactoriesU4, ReproducesUnitaries) {
    const cd i(0, 1);
    const double r = 1 / std::sqrt(2.0);
    std::vector<std::pair<const char*, ref::Mat>> cases = {
        {"X", ref::pauli_x()},
        {"Y", ref::pauli_y()},
        {"Z", ref::pauli_z()},
        {"H", ref::hadamard()},
        {"S", ref::m2(1, 0, 0, i)},
        {"T", ref::m2(1, 0, 0, cd(r, r))},
        {"-I", -ref::identity(2)},
        {"iX", i * ref::pauli_x()},
        {"I", ref::identity(2)},
        {"iZ", i * ref::pauli_z()},
    };
    // Forty seeded random 2x2 unitaries join the fixed cases, which include the global phases −I,
    // iX and iZ.
    for (std::uint64_t seed = 1; seed <= 40; ++seed)
        cases.emplace_back("random", ref::random_unitary(2, seed));
    for (const auto& [label, m] : cases) {
        SCOPED_TRACE(label);
        const Eigen::Matrix2cd m2 = m;
        QGate g = Tavro3::U4(7, m2);
        EXPECT_EQ(g.gate_type(), GateType::U4);
        EXPECT_EQ(g.target_qubits(), (QubitVector{7}));
        // Both values of matrix's flag must give back the unitary within 1e-12.
        EXPECT_LT(ref::max_abs_diff(g.matrix(false), m), 1e-12);
        EXPECT_LT(ref::max_abs_diff(g.matrix(true), m), 1e-12);
    }
}

TEST(GateFactoriesOracle, BuildsOnDistinctQubits) {
    const MatrixXcd u = ref::random_unitary(4, 5);
    QGate g = Tavro3::Oracle({0, 1}, u);
    EXPECT_EQ(g.gate_type(), GateType::ORACLE);
    EXPECT_EQ(g.name(), "ORACLE");
    EXPECT_EQ(g.target_qubits(), (QubitVector{0, 1}));
    EXPECT_TRUE(g.control_qubits().empty());
    EXPECT_EQ(g.oracle_matrix(), u);
    // Zero qubits with a 1x1 matrix is accepted, since 2^0 = 1.
    EXPECT_EQ(Tavro3::Oracle({}, MatrixXcd::Identity(1, 1)).target_qubits().size(), 0u);
}

// Checks run in order: unitarity, size, duplicates; only the last writes a line.
TEST(GateFactoriesOracle, ChecksInOrderWithExactTexts) {
    MatrixXcd nonunitary = ref::random_unitary(4, 2);
    nonunitary(0, 0) += 0.01;
    MatrixXcd wide = MatrixXcd::Zero(2, 4);
    wide(0, 0) = wide(1, 1) = 1;

    // Each pair fails the unitarity check first: the 2x4 matrix has zero columns 2 and 3, and the
    // pair with duplicate qubits is also non-unitary.
    for (const auto& [m, qubits] : {std::make_pair(wide, QubitVector{0}),
                                    std::make_pair(nonunitary, QubitVector{0}),
                                    std::make_pair(nonunitary, QubitVector{0, 0})}) {
        auto f = capture_failure<std::invalid_argument>(
            [&m = m, &qubits = qubits] { Tavro3::Oracle(qubits, m); });
        ASSERT_TRUE(f.thrown) << f.what;
        EXPECT_EQ(f.what, "Non-unitary matrix for QOracle-gate.");
        // The unitarity refusal throws without writing a report line.
        EXPECT_EQ(f.stderr_text, "");
    }

    const MatrixXcd u4 = ref::random_unitary(4, 3), u3 = ref::random_unitary(3, 4);
    // All are unitary but the wrong size: a 4x4 matrix on one or three qubits, a 3x3 matrix, which
    // fits no qubit count, and {1,1,1}, which wants 8x8. That last one shows the size is checked
    // before duplicates.
    for (const auto& [m, qubits] :
         {std::make_pair(u4, QubitVector{0}), std::make_pair(u3, QubitVector{0}),
          std::make_pair(u3, QubitVector{}), std::make_pair(u4, QubitVector{0, 1, 2}),
          std::make_pair(u4, QubitVector{1, 1, 1})}) {
        auto f = capture_failure<std::runtime_error>(
            [&m = m, &qubits = qubits] { Tavro3::Oracle(qubits, m); });
        ASSERT_TRUE(f.thrown) << f.what;
        EXPECT_EQ(f.what, "Error: QOracle matrix size");
        EXPECT_EQ(f.stderr_text, "");
    }

    // A 4x4 unitary on two qubits passes both earlier checks, so only the duplicate check fails,
    // and it alone writes a line.
    auto f = capture_failure<std::invalid_argument>([&] { Tavro3::Oracle({1, 1}, u4); });
    ASSERT_TRUE(f.thrown) << f.what;
    EXPECT_EQ(f.what, "the QOracle qubit_vector has duplicate members");
    EXPECT_EQ(f.stderr_text,
              "QGate.h 475 Tavro3::Oracle the QOracle qubit_vector has duplicate members\n");
}

// The unitarity test allows 1e-6 on every column's squared norm (relative) and on
// the magnitude of every inner product of two distinct columns.
TEST(GateFactoriesOracle, UnitarityTolerance) {
    // Traced: 1+4e-7 squared is about 1+8e-7, within 1e-6, while 1+1e-6 squared is about 1+2e-6
    // and fails. An off-diagonal 9e-7 is column 1's inner product with column 0; 3e-6i exceeds the
    // tolerance.
    struct Case {
        const char* label;
        Eigen::Index row, col;
        cd value;
        bool passes;
    } cases[] = {
        {"norm off by ~8e-7", 0, 0, 1.0 + 4e-7, true},
        {"norm off by ~2e-6", 0, 0, 1.0 + 1e-6, false},
        {"overlap 9e-7", 0, 1, 9e-7, true},
        {"overlap 3e-6", 0, 1, cd(0, 3e-6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MatrixXcd m = MatrixXcd::Identity(2, 2);
        m(c.row, c.col) = c.value;
        if (c.passes)
            EXPECT_NO_THROW(Tavro3::Oracle({0}, m));
        else
            EXPECT_THROW(Tavro3::Oracle({0}, m), std::invalid_argument);
    }
    // A NaN entry is also refused with invalid_argument.
    MatrixXcd nan = MatrixXcd::Identity(2, 2);
    nan(1, 0) = std::nan("");
    EXPECT_THROW(Tavro3::Oracle({0}, nan), std::invalid_argument);
}

}  // namespace
