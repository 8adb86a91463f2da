// Shannon and cosine-sine decomposition of whole unitaries, multiplied back
// gate by gate with the dense reference.
#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "CircuitProduct.h"
#include "Transpiler/Decomposition/QSDecomposition.h"
#include "support/ExpectThrow.h"

namespace {

using namespace Tavro3;
using ref::Mat;
using ref::Qubits;

// Counts the gates on exactly two qubits, for comparison with the fixed count for each size and
// mode.
int two_qubit_gates(const std::vector<QGate>& gates) {
    return int(std::count_if(gates.begin(), gates.end(), [](const QGate& g) { return g.qubits_num() == 2; }));
}

// True when no gate touches more than two qubits; an empty list passes.
bool only_small_gates(const std::vector<QGate>& gates) {
    return std::all_of(gates.begin(), gates.end(), [](const QGate& g) { return g.qubits_num() <= 2; });
}

// A qubit list that is neither ascending nor descending: 1, 3, ..., 0, 2, ...
Qubits shuffled_qubits(std::size_t n) {
    // For n = 5 this gives 1, 3, 0, 2, 4, and for n = 1 just 0.
    Qubits q;
    for (std::size_t i = 1; i < n; i += 2) q.push_back(i);
    for (std::size_t i = 0; i < n; i += 2) q.push_back(i);
    return q;
}

// Decomposes u on q (flag true) and returns max |circuit - u| up to phase.
double decomposition_error(const Mat& u, const Qubits& q, int mode, std::vector<QGate>* gates = nullptr) {
    // Each call uses a fresh object, because mode and qubit_order_flag are stored on it.
    QSDecomposition qsd;
    // The fourth argument true is the qubit-order flag. The circuit is then compared with u
    // embedded on q in list order.
    const std::vector<QGate> list = qsd.decompose(u, q, mode, true).expanded_gates();
    if (gates) *gates = list;
    // This is EXPECT rather than ASSERT so that the function still returns its distance when a
    // larger gate is found.
    EXPECT_TRUE(only_small_gates(list));
    return decomp_test::distance_up_to_phase(decomp_test::gates_unitary(q.size(), list),
                                             ref::embed(q.size(), q, u));
}

// Random unitaries on shuffled qubits must multiply back within 1e-9 up to phase, with a fixed
// two-qubit count for each size and mode. From three qubits on QSD needs fewer than CSD, for
// example 24 against 48.
TEST(QSDecomposition, HaarUnitariesMultiplyBackWithFixedTwoQubitCounts) {
    struct Case {
        std::size_t n;
        int mode;
        int two_qubit;
    };
    const Case cases[] = {{1, QSD, 0},   {2, QSD, 3},   {3, QSD, 24},  {4, QSD, 120}, {5, QSD, 528},
                          {1, CSD, 0},   {2, CSD, 3},   {3, CSD, 48},  {4, CSD, 224}, {5, CSD, 960}};
    for (const auto& c : cases) {
        const Mat u = ref::random_unitary(std::size_t(1) << c.n, 100 + c.n);
        std::vector<QGate> gates;
        EXPECT_LT(decomposition_error(u, shuffled_qubits(c.n), c.mode, &gates), 1e-9)
            << "n=" << c.n << " mode=" << c.mode;
        EXPECT_EQ(two_qubit_gates(gates), c.two_qubit) << "n=" << c.n << " mode=" << c.mode;
        // A single qubit needs no split, and its whole unitary comes out as one U4.
        if (c.n == 1) {
            ASSERT_EQ(gates.size(), 1u);
            EXPECT_EQ(gates[0].gate_type(), GateType::U4);
        }
    }
}

// With the flag false, q[0] is read as the most significant bit, so u is compared after being
// embedded on the reversed list. The mode and flag stay on the object afterwards.
TEST(QSDecomposition, FlagFalseReadsTheFirstQubitAsMostSignificant) {
    const Qubits q = {4, 0, 2};
    const Qubits reversed(q.rbegin(), q.rend());
    for (int mode : {int(QSD), int(CSD)}) {
        const Mat u = ref::random_unitary(8, 7);
        QSDecomposition qsd;
        const QCircuit c = qsd.decompose(u, q, mode, false);
        EXPECT_FALSE(qsd.qubit_order_flag);
        EXPECT_EQ(qsd.mode, mode);
        // Five qubits are needed to cover qubit 4, the highest one listed.
        EXPECT_LT(decomp_test::distance_up_to_phase(decomp_test::circuit_unitary(5, c),
                                                    ref::embed(5, reversed, u)),
                  1e-9);
    }
}

// Places a and b on the diagonal, giving a unitary with no coupling between its halves.
Mat block_diagonal(const Mat& a, const Mat& b) {
    Mat m = Mat::Zero(a.rows() + b.rows(), a.cols() + b.cols());
    m.topLeftCorner(a.rows(), a.cols()) = a;
    m.bottomRightCorner(b.rows(), b.cols()) = b;
    return m;
}

TEST(QSDecomposition, StructuredUnitariesComeOutRight) {
    const Mat u4 = ref::random_unitary(4, 3), u8 = ref::random_unitary(8, 4);
    Mat permutation = Mat::Zero(16, 16);
    // x to (5x + 3) mod 16 is one-to-one because 5 is odd; for example, 0 goes to 3 and 1 goes to
    // 8.
    for (int x = 0; x < 16; ++x) permutation((5 * x + 3) % 16, x) = 1.0;
    // CCX is the identity with basis states 6 and 7 swapped; the lines below set that swap entry
    // by entry.
    Mat ccx = ref::identity(8);
    ccx.bottomRightCorner(2, 2) = ref::pauli_x();
    ccx(6, 6) = ccx(7, 7) = 0.0;
    ccx(6, 7) = ccx(7, 6) = 1.0;
    Mat swap_halves = Mat::Zero(16, 16);
    swap_halves.topRightCorner(8, 8) = ref::identity(8);
    swap_halves.bottomLeftCorner(8, 8) = ref::identity(8);
    const std::pair<std::string, Mat> cases[] = {
        {"block diagonal", block_diagonal(u4, ref::random_unitary(4, 5))},
        {"I (x) U", ref::kron(ref::identity(2), u8)},
        {"U (x) I", ref::kron(u8, ref::identity(2))},
        {"permutation", permutation},
        {"CCX", ccx},
        {"[[0, I], [I, 0]]", swap_halves},
    };
    for (int mode : {int(QSD), int(CSD)})
        for (const auto& [name, u] : cases) {
            // The qubit count comes from the rows: 16 rows give 4 qubits.
            const std::size_t n = std::size_t(std::log2(double(u.rows())));
            Qubits q(n);
            for (std::size_t i = 0; i < n; ++i) q[i] = i;
            EXPECT_LT(decomposition_error(u, q, mode), 1e-9) << name << " mode=" << mode;
        }
}

Qubits first_qubits(std::size_t n) {
    Qubits q(n);
    for (std::size_t i = 0; i < n; ++i) q[i] = i;
    return q;
}

TEST(QSDecomposition, IdentityAndBlockDiagonalShortcuts) {
    for (int mode : {int(QSD), int(CSD)}) {
        for (std::size_t n = 1; n <= 4; ++n) {
            const std::size_t dim = std::size_t(1) << n;
            Mat near = ref::identity(dim);
            // One corner entry of 5e-8 makes the matrix not exactly the identity, yet it must
            // still give no gates.
            near(dim - 1, 0) = 5e-8;
            QSDecomposition qsd;
            EXPECT_TRUE(qsd.decompose(ref::identity(dim), first_qubits(n), mode, true).expanded_gates().empty());
            EXPECT_TRUE(qsd.decompose(near, first_qubits(n), mode, true).expanded_gates().empty());
        }
        // No cosine-sine split at the top: no RY on the most significant qubit.
        auto ry_on_top = [mode](const Mat& u) {
            QSDecomposition qsd;
            const auto gates = qsd.decompose(u, {0, 1, 2}, mode, true).expanded_gates();
            return std::count_if(gates.begin(), gates.end(), [](const QGate& g) {
                // With the flag true, the last listed qubit, 2, is the most significant, so an RY
                // on it can only come from a split at the top level.
                return g.gate_type() == GateType::RY && g.target_qubits() == Qubits{2};
            });
        };
        // A block-diagonal input must skip the top split and give no RY on qubit 2, while a random
        // unitary must give at least one.
        EXPECT_EQ(ry_on_top(block_diagonal(ref::random_unitary(4, 8), ref::random_unitary(4, 9))), 0);
        EXPECT_GT(ry_on_top(ref::random_unitary(8, 10)), 0);
    }
}

// Each bad input must throw the message of the first check it fails, with nothing on stderr. Each
// case also fails a later check, so the order of the checks is pinned down.
TEST(QSDecomposition, EntryChecksInOrder) {
    QSDecomposition qsd;
    const Mat u4 = ref::random_unitary(4, 1);
    Mat not_unitary = u4;
    // Adding 0.01 breaks unitarity while keeping the size at 4x4.
    not_unitary(0, 0) += 0.01;
    struct Case {
        Mat m;
        Qubits q;
        int mode;
        std::string text;
    };
    // Mode 5 is neither QSD nor CSD.
    const Case cases[] = {
        {ref::random_unitary(6, 1), {1, 1}, 5, "supports qsd or csd"},
        {u4, {1, 1}, QSD, "input repeated qubits, need check"},
        {ref::random_unitary(6, 1), {0, 1}, QSD, "matrix dim need 2**qnum"},
        {ref::random_unitary(8, 1), {0, 1}, CSD, "matrix dim not matching qubits size"},
        {Mat(0, 0), {}, QSD, "matrix dim need 2**qnum"},
        {not_unitary, {0, 1}, QSD, "is not a unitary matrix"},
        {Mat::Identity(4, 2), {0, 1}, QSD, "is not a unitary matrix"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(runtime_error_text([&] { qsd.decompose(c.m, c.q, c.mode, true); }), c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // A bare global phase on no qubits has nothing to emit.
    Mat phase(1, 1);
    // A 1x1 unitary on no qubits is accepted and gives no gates, so its phase is dropped.
    phase(0, 0) = std::polar(1.0, 0.3);
    EXPECT_TRUE(qsd.decompose(phase, {}, QSD, true).expanded_gates().empty());
}

TEST(QSDecomposition, UnknownModeInsideTheRecursionIsReported) {
    QSDecomposition qsd;
    // Setting mode to 7 after construction reaches _demultiplex directly. The mode is checked
    // there again, and the error writes a report line.
    qsd.mode = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(runtime_error_text([&] { qsd._demultiplex({ref::identity(2), ref::identity(2)}, {0, 1}); }),
              "QSDecomposition DecompositionMode error.");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Decomposition.cpp 459 Tavro3::QSDecomposition::_demultiplex "
              "QSDecomposition DecompositionMode error.\n");
}

}  // namespace
