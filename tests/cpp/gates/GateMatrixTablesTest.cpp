// Constant and parametric matrix tables, the controlled expansion utilities and
// the failures of the gate-matrix lookups.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/GateUnitaryMatrix/ConstantGateMatrices.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/ParametricGateMatrices.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "gates/GateTestSupport.h"
#include "support/DenseReference.h"

namespace {

using namespace Tavro3::GateUnitaryMatrixUtils;
using Tavro3::GateType;
using Tavro3::MatrixXcd;
using Tavro3::QGate;
using Tavro3::QubitVector;
using gate_tests::capture_failure;
using cd = std::complex<double>;
using ref::Mat;

// kPi and kI build reference angles and phases. kTol bounds the largest entry difference accepted
// wherever a result comes from floating-point products; entries fixed by literals are compared
// with EXPECT_EQ instead.
const double kPi = 3.14159265358979323846;
const cd kI(0, 1);
constexpr double kTol = 1e-12;

// Short alias for ref::max_abs_diff, whose result is always compared against kTol below.
double diff(const Mat& a, const Mat& b) { return ref::max_abs_diff(a, b); }

TEST(ConstantGateMatrices, BuiltOnceAndShared) {
    const auto& a = Tavro3::get_constant_gate_matrices();
    EXPECT_EQ(&a, &Tavro3::get_constant_gate_matrices());
    EXPECT_EQ(&Tavro3::get_identity_gate_matrix(), &a.I);
    EXPECT_EQ(a.I, Eigen::Matrix2cd::Identity());
    EXPECT_EQ(&Tavro3::get_qubit_order_permutations(), &Tavro3::get_qubit_order_permutations());
    EXPECT_EQ(Tavro3::get_qubit_order_permutations().two_qubit,
              (std::array<std::int32_t, 4>{0, 2, 1, 3}));
}

// First exact entries, compared bit for bit, then algebraic identities that hold only up to
// rounding and so use kTol.
TEST(ConstantGateMatrices, LiteralsAndProducts) {
    const auto& m = Tavro3::get_constant_gate_matrices();
    // r is the literal 0.7071067811865476, bit pattern 3FE6A09E667F3BCD.
    const double r = m.H(0, 0).real();
    // Copying the double's bytes into an integer checks the exact stored value; memcpy avoids the
    // aliasing rules a pointer cast would break.
    std::uint64_t bits;
    std::memcpy(&bits, &r, sizeof bits);
    EXPECT_EQ(bits, 0x3FE6A09E667F3BCDull);
    // The T entry must be built from this same angle literal, since EXPECT_EQ allows no rounding
    // difference.
    EXPECT_EQ(m.T(1, 1), cd(std::cos(0.7853981633974483), std::sin(0.7853981633974483)));
    EXPECT_EQ(m.Y(0, 1), -kI);
    EXPECT_EQ(m.ISWAP(1, 2), kI);
    // MS equals RXX(π/2) = cos(π/4)·I − i·sin(π/4)·XX, and XX has a 1 at (3, 0), so that entry is
    // −i·r.
    EXPECT_EQ(m.MS(3, 0), -kI * r);

    EXPECT_LT(diff(m.H * m.H, m.I), kTol);
    EXPECT_LT(diff(m.S * m.S, m.Z), kTol);
    EXPECT_LT(diff(m.T * m.T, m.S), kTol);
    // Each quarter-turn rotation squares to −i times its Pauli: RX(π/2)² = RX(π) = cos(π/2)·I −
    // i·sin(π/2)·X = −iX.
    EXPECT_LT(diff(m.X1 * m.X1, -kI * m.X), kTol);
    EXPECT_LT(diff(m.Y1 * m.Y1, -kI * m.Y), kTol);
    EXPECT_LT(diff(m.Z1 * m.Z1, -kI * m.Z), kTol);
    EXPECT_LT(diff(m.SQISWAP * m.SQISWAP, m.ISWAP), kTol);
    EXPECT_LT(diff(m.X1, Tavro3::rx_matrix(kPi / 2)), kTol);
    EXPECT_LT(diff(m.Y1, Tavro3::ry_matrix(kPi / 2)), kTol);
    EXPECT_LT(diff(m.Z1, Tavro3::rz_matrix(kPi / 2)), kTol);
    EXPECT_LT(diff(m.MS, Tavro3::rxx_matrix(kPi / 2)), kTol);
    EXPECT_LT(diff(m.T, Tavro3::p_matrix(kPi / 4)), kTol);
    EXPECT_LT(diff(m.S, Tavro3::p_matrix(kPi / 2)), kTol);

    // The projectors: P00 keeps indices 0, 1, 2; P11 only index 3.
    EXPECT_EQ(Mat(m.P00), Mat(Eigen::Vector4cd(1, 1, 1, 0).asDiagonal()));
    EXPECT_EQ(Mat(m.P11), Mat(Eigen::Vector4cd(0, 0, 0, 1).asDiagonal()));
    // TOFFOLI exchanges indices 6 and 7 only.
    EXPECT_EQ(m.TOFFOLI, ref::embed(3, {0, 1, 2}, ref::controlled(ref::pauli_x(), 2)));
}

// perm(p[j], j) = 1 sends basis column j to row p[j]. Conjugating by this swap of indices 1 and 2
// exchanges the two qubits, turning the high-control CNOT into the low-control form. Applying it
// again restores CNOT because the permutation is its own inverse.
TEST(ConstantGateMatrices, PermutationExchangesTheTwoQubits) {
    const auto& p = Tavro3::get_qubit_order_permutations().two_qubit;
    Mat perm = Mat::Zero(4, 4);
    for (int j = 0; j < 4; ++j) perm(p[j], j) = 1;
    const Mat cnot = Tavro3::get_constant_gate_matrices().CNOT;
    const Mat low = perm * cnot * perm.transpose();
    EXPECT_EQ(low, Mat(get_controlled_unitary_low_control(Tavro3::get_constant_gate_matrices().X)));
    EXPECT_EQ(perm * low * perm.transpose(), cnot);
}

TEST(ParametricGateMatrices, EdgeIdentities) {
    for (auto f : {Tavro3::p_matrix, Tavro3::u1_matrix, Tavro3::rx_matrix, Tavro3::ry_matrix,
                   Tavro3::rz_matrix})
        EXPECT_EQ(f(0.0), Eigen::Matrix2cd::Identity());
    for (auto f : {Tavro3::rxx_matrix, Tavro3::ryy_matrix, Tavro3::rzz_matrix,
                   Tavro3::rzx_matrix, Tavro3::cp_matrix})
        EXPECT_EQ(f(0.0), Eigen::Matrix4cd::Identity());
    EXPECT_EQ(Tavro3::rphi_matrix(0.0, 1.3), Eigen::Matrix2cd::Identity());
    EXPECT_LT(diff(Tavro3::rz_matrix(2 * kPi), -ref::identity(2)), kTol);
    EXPECT_LT(diff(Tavro3::rx_matrix(2 * kPi), -ref::identity(2)), kTol);
    EXPECT_LT(diff(Tavro3::p_matrix(2 * kPi), ref::identity(2)), kTol);
    EXPECT_EQ(Tavro3::p_matrix(0.37), Tavro3::u1_matrix(0.37));
    EXPECT_LT(diff(Tavro3::rx_matrix(kPi), -kI * ref::pauli_x()), kTol);
    EXPECT_LT(diff(Tavro3::u2_matrix(0, kPi), ref::hadamard()), kTol);
    EXPECT_LT(diff(Tavro3::u3_matrix(0.8, 0, 0), Tavro3::ry_matrix(0.8)), kTol);
    EXPECT_LT(diff(Tavro3::u3_matrix(0, 0, 0.8), Tavro3::p_matrix(0.8)), kTol);
    EXPECT_LT(diff(Tavro3::rphi_matrix(0.8, 0), Tavro3::rx_matrix(0.8)), kTol);
    EXPECT_LT(diff(Tavro3::rphi_matrix(0.8, kPi / 2), Tavro3::ry_matrix(0.8)), kTol);

    // U4(a, 0, 0, 0) is only the global phase e^{ia}. In the controlled form that phase lands on
    // the controlled block alone, rows 2 and 3, so there it becomes a relative phase.
    const double a = 0.9;
    EXPECT_LT(diff(Tavro3::u4_matrix(a, 0, 0, 0), std::exp(kI * a) * ref::identity(2)), kTol);
    Mat cu = Mat::Identity(4, 4);
    cu(2, 2) = cu(3, 3) = std::exp(kI * a);
    EXPECT_LT(diff(Tavro3::cu_matrix(a, 0, 0, 0), cu), kTol);

    // No angle is validated: NaN enters the matrix without an error.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(Tavro3::rx_matrix(nan)(0, 0).real()));
}

// The ordered CNOT is controlled by its first listed target; equal targets take
// the low-control form.
TEST(OrderedLookup, CnotByTargetOrder) {
    // high flips indices 2↔3, so its control is the high bit; low exchanges 1↔3, so its control is
    // bit 0. With the first listed target as control: {1, 0} and {7, 3} list the larger qubit
    // first, giving high. {0, 1} lists the smaller first, giving low. {2, 2} has no larger one and
    // falls to low.
    Mat high = Mat::Zero(4, 4), low = Mat::Zero(4, 4);
    high(0, 0) = high(1, 1) = high(2, 3) = high(3, 2) = 1;
    low(0, 0) = low(2, 2) = low(1, 3) = low(3, 1) = 1;
    const std::pair<QubitVector, Mat> cases[] = {
        {{1, 0}, high}, {{0, 1}, low}, {{2, 2}, low}, {{7, 3}, high}};
    for (const auto& [targets, expected] : cases) {
        SCOPED_TRACE(testing::PrintToString(targets));
        EXPECT_EQ(Tavro3::get_unitary_matrix_order(QGate(GateType::CNOT, targets, {}), {}),
                  expected);
    }
    // The bare form ignores the order of the targets.
    EXPECT_EQ(QGate(GateType::CNOT, {0, 1}, {}).matrix(false), high);
}

// The high-control form puts U in the lower-right 2×2 block and must equal the CNOT constant for
// X. The low-control form acts on odd indices 1 and 3.
TEST(ControlledForms, HighAndLowControl) {
    const Eigen::Matrix2cd x = Tavro3::get_constant_gate_matrices().X;
    EXPECT_EQ(get_controlled_unitary(x), Tavro3::get_constant_gate_matrices().CNOT);
    Eigen::Matrix4cd low = Eigen::Matrix4cd::Zero();
    low(0, 0) = low(2, 2) = low(1, 3) = low(3, 1) = 1;
    EXPECT_EQ(get_controlled_unitary_low_control(x), low);
}

// Each '0' becomes a free position taking 0 then 1, and each '1' stays fixed, so a pattern yields
// 2^(zeros) strings with the last free position varying fastest. "010" gives 4, "11" gives 1, and
// "" yields a single empty string.
TEST(ControlledForms, ExpandBitPattern) {
    using V = std::vector<std::string>;
    EXPECT_EQ(expand_bit_pattern("010"), (V{"010", "011", "110", "111"}));
    EXPECT_EQ(expand_bit_pattern("0"), (V{"0", "1"}));
    EXPECT_EQ(expand_bit_pattern("11"), (V{"11"}));
    EXPECT_EQ(expand_bit_pattern(""), (V{""}));
    EXPECT_EQ(expand_bit_pattern("00"), (V{"00", "01", "10", "11"}));
}

TEST(ControlledForms, MultiControlledExample) {
    // Controls [4], targets [3, 1]: U on rows and columns 4 to 7, bit 0 on qubit 1.
    const Mat u = ref::random_unitary(4, 9);
    // Qubits in ascending order are 1, 3, 4, so control 4 is the top bit. Rows and columns 4–7
    // (binary 1xx) carry U and rows 0–3 stay identity.
    Mat expected = Mat::Identity(8, 8);
    expected.bottomRightCorner(4, 4) = u;
    EXPECT_EQ(get_multi_controlled_unitary(u, {4}, {3, 1}), expected);
    // A U smaller than its targets fills the first controlled rows (ECHO, IDLE).
    EXPECT_EQ(get_multi_controlled_unitary(ref::identity(2), {}, {0, 1, 2}), ref::identity(8));
}

// label names the case in traces. call must throw. message is the exact exception text. A
// non-empty line_prefix fixes the whole stderr line. When it is empty, only the file, the function
// and the message are checked.
struct LookupFailure {
    const char* label;
    std::function<void()> call;
    std::string message;
    std::string line_prefix;  // base name, line, function; empty for a line at __LINE__
    std::string function;
};

// Every failing lookup writes one report line and throws a runtime error.
TEST(GateMatrixFailures, ReportLinesAndMessages) {
    // Captured by copy in the [=] lambdas, so it outlives the table construction.
    const MatrixXcd u2 = MatrixXcd::Identity(2, 2);
    // The numbers in "invalid gate type" and "needs N parameters" messages are the GateType
    // values, for example ORACLE 38, RX 16, CU 28. The static_cast cases 14 and -1 name no kind at
    // all.
    const std::vector<LookupFailure> cases = {
        {"bare ORACLE", [] { Tavro3::get_unitary_matrix(GateType::ORACLE, {0.1}); },
         "invalid gate type : 38", "GateUnitaryMatrix.cpp 491 Tavro3::get_unitary_matrix", ""},
        {"bare ECHO", [] { Tavro3::get_unitary_matrix(GateType::ECHO, {}); },
         "invalid gate type : 57", "GateUnitaryMatrix.cpp 491 Tavro3::get_unitary_matrix", ""},
        {"bare 14", [] { Tavro3::get_unitary_matrix(static_cast<GateType>(14), {}); },
         "invalid gate type : 14", "GateUnitaryMatrix.cpp 491 Tavro3::get_unitary_matrix", ""},
        {"bare -1", [] { Tavro3::get_unitary_matrix(static_cast<GateType>(-1), {}); },
         "invalid gate type : -1", "GateUnitaryMatrix.cpp 491 Tavro3::get_unitary_matrix", ""},
        {"ordered BARRIER",
         [] { Tavro3::get_unitary_matrix_order(QGate(GateType::BARRIER, {0}, {}), {}); },
         "invalid gate type : 55", "GateUnitaryMatrix.cpp 406 Tavro3::get_unitary_matrix_order",
         ""},
        {"expanded BARRIER", [] { QGate(GateType::BARRIER, {0}, {}).matrix(true); },
         "QGate::matrix() error gate identifier.",
         "QGate.cpp 280 Tavro3::QGate::matrix_expanded", ""},
        {"bare BARRIER", [] { QGate(GateType::BARRIER, {0}, {}).matrix(false); },
         "QGate::matrix() error gate identifier : 55",
         "QGate.cpp 204 Tavro3::QGate::matrix_not_expanded", ""},
        {"bare Measure", [] { QGate(GateType::Measure, {0}, {}).matrix(false); },
         "QGate::matrix() error gate identifier : 56",
         "QGate.cpp 204 Tavro3::QGate::matrix_not_expanded", ""},
        {"expanded undefined", [] { QGate().matrix(true); },
         "QGate::matrix() error gate identifier.",
         "QGate.cpp 280 Tavro3::QGate::matrix_expanded", ""},
        {"not square", [=] { get_multi_controlled_unitary(MatrixXcd::Zero(2, 4), {}, {0, 1}); },
         "matrix U not square",
         "GateUnitaryMatrixUtils.cpp 71 Tavro3::GateUnitaryMatrixUtils::get_multi_controlled_unitary",
         ""},
        {"not square before any qubit test",
         [=] { get_multi_controlled_unitary(MatrixXcd::Zero(2, 4), {}, {}); },
         "matrix U not square",
         "GateUnitaryMatrixUtils.cpp 71 Tavro3::GateUnitaryMatrixUtils::get_multi_controlled_unitary",
         ""},
        // Length checks: parameters and second target read past the end otherwise.
        {"RX without angle", [] { Tavro3::get_unitary_matrix(GateType::RX, {}); },
         "gate type 16 needs 1 parameters, got 0.", "", "Tavro3::get_unitary_matrix"},
        {"U4 with three angles", [] { Tavro3::get_unitary_matrix(GateType::U4, {1, 2, 3}); },
         "gate type 23 needs 4 parameters, got 3.", "", "Tavro3::get_unitary_matrix"},
        {"ordered CU short",
         [] { Tavro3::get_unitary_matrix_order(QGate(GateType::CU, {0, 1}, {}), {1}); },
         "gate type 28 needs 4 parameters, got 1.", "", "Tavro3::get_unitary_matrix_order"},
        {"expanded RPHI short", [] { QGate(GateType::RPHI, {0}, {0.5}).matrix(true); },
         "gate type 19 needs 2 parameters, got 1.", "", "Tavro3::get_unitary_matrix_order"},
        {"CNOT one target", [] { QGate(GateType::CNOT, {0}, {}).matrix(true); },
         "gate type 26 needs 2 target qubits, got 1.", "", "Tavro3::get_unitary_matrix_order"},
        {"RZX one target", [] { QGate(GateType::RZX, {0}, {0.1}).matrix(true); },
         "gate type 34 needs 2 target qubits, got 1.", "", "Tavro3::get_unitary_matrix_order"},
        {"TOFFOLI two targets", [] { QGate(GateType::TOFFOLI, {0, 1}, {}).matrix(true); },
         "gate type 39 needs 3 target qubits, got 2.", "", "Tavro3::get_unitary_matrix_order"},
        // The expansion refuses what it cannot index.
        {"no qubits", [=] { get_multi_controlled_unitary(MatrixXcd::Identity(1, 1), {}, {}); },
         "the gate names no qubit", "",
         "Tavro3::GateUnitaryMatrixUtils::get_multi_controlled_unitary"},
        {"qubit twice", [] { Tavro3::CNOT(3, 3).matrix(true); },
         "the gate names qubit 3 more than once", "",
         "Tavro3::GateUnitaryMatrixUtils::get_multi_controlled_unitary"},
        {"control repeats target", [] { QGate(GateType::X, {1}, {1}, {}).matrix(true); },
         "the gate names qubit 1 more than once", "",
         "Tavro3::GateUnitaryMatrixUtils::get_multi_controlled_unitary"},
        {"U too large", [=] { get_multi_controlled_unitary(MatrixXcd::Identity(4, 4), {1}, {0}); },
         "matrix U of size 4 is larger than its 1 target qubits allow", "",
         "Tavro3::GateUnitaryMatrixUtils::get_multi_controlled_unitary"},
        {"controls without target", [] { QGate(GateType::X, {}, {0}, {}).matrix(true); },
         "matrix U of size 2 is larger than its 0 target qubits allow", "",
         "Tavro3::GateUnitaryMatrixUtils::get_multi_controlled_unitary"},
        {"32 qubits",
         [=] {
             // Controls 1 to 31 plus target 0 name the 32 qubits quoted in the expected message.
             QubitVector controls;
             for (std::uint64_t q = 1; q < 32; ++q) controls.push_back(q);
             get_multi_controlled_unitary(u2, controls, {0});
         },
         "too many qubits for a dense gate matrix : 32", "",
         "Tavro3::GateUnitaryMatrixUtils::get_multi_controlled_unitary"},
    };
    // capture_failure catches only runtime_error here. Any other std::exception leaves thrown
    // false and puts its text in what, which the ASSERT prints.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto f = capture_failure<std::runtime_error>(c.call);
        ASSERT_TRUE(f.thrown) << f.what;
        EXPECT_EQ(f.what, c.message);
        if (!c.line_prefix.empty()) {
            // An exact prefixed case must match prefix, a space, the message and a newline, with
            // nothing else on stderr.
            EXPECT_EQ(f.stderr_text, c.line_prefix + " " + c.message + "\n");
        } else {
            // Sites added here carry their own source line; check the rest of the line.
            ASSERT_FALSE(f.stderr_text.empty());
            // The expected file follows from the function name: only the expansion utility's name
            // contains "Utils".
            const std::string file = c.function.find("Utils") != std::string::npos
                                         ? "GateUnitaryMatrixUtils.cpp "
                                         : "GateUnitaryMatrix.cpp ";
            // rfind(file, 0) searches only at position 0, so it returns 0 exactly when the line
            // starts with file.
            EXPECT_EQ(f.stderr_text.rfind(file, 0), 0u) << f.stderr_text;
            EXPECT_EQ(f.stderr_text.back(), '\n');
            // The source line sits between the file and this " function message" tail, so the
            // check matches the tail anywhere and requires the preceding space.
            EXPECT_NE(f.stderr_text.find(" " + c.function + " " + c.message + "\n"),
                      std::string::npos)
                << f.stderr_text;
            // Exactly one newline means exactly one report line was written.
            EXPECT_EQ(std::count(f.stderr_text.begin(), f.stderr_text.end(), '\n'), 1);
        }
    }
}

}  // namespace
