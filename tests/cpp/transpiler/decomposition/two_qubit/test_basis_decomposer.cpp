// Synthesis of two-qubit unitaries over CZ, checked by multiplying the emitted
// gates back with their own matrices.
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/GateType.h"
#include "DecompositionSupport.h"
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.h"
#include "support/ExpectThrow.h"

namespace {

using decomp_test::cd;
using decomp_test::circuit_unitary;
using decomp_test::interaction;
using decomp_test::Mat;
using Tavro3::GateType;
using Tavro3::QCircuit;
using Tavro3::QGate;

// π/4 is the largest allowed first Weyl coordinate, and CZ sits at (π/4, 0, 0).
constexpr double kPi4 = 0.7853981633974483;
// The imaginary unit supplies the i entries of iSWAP.
const cd kI(0.0, 1.0);

// Tallies CZ, U4 and every other gate type. The tests require the other count to stay 0.
struct GateCounts {
    int cz = 0, u4 = 0, other = 0;
};

GateCounts count_gates(const QCircuit& c) {
    GateCounts n;
    for (const QGate& g : c.expanded_gates()) {
        if (g.gate_type() == GateType::CZ)
            ++n.cz;
        else if (g.gate_type() == GateType::U4)
            ++n.u4;
        else
            ++n.other;
    }
    return n;
}

// A random product of two one-qubit unitaries, seeded seed and seed + 1. Wrapping an interaction
// in such products leaves its Weyl coordinates unchanged.
Mat locals(std::uint64_t seed) {
    return ref::kron(ref::random_unitary(2, seed), ref::random_unitary(2, seed + 1));
}

// image[col] is the row that column col maps to. {0, 1, 3, 2} swaps states 2 and 3, a CNOT with
// the high bit as control.
Mat permutation(std::vector<int> image) {
    Mat m = Mat::Zero(4, 4);
    for (int col = 0; col < 4; ++col) m(image[col], col) = 1.0;
    return m;
}

// Each of 1000 random unitaries must have its Weyl record in the chamber a ≤ π/4, b ≤ a, |c| ≤ b,
// must multiply back within 1e-12, and must be synthesised with exactly three CZ.
TEST(BasisDecomposer, HaarRandomUnitariesNeedThreeCZ) {
    const auto& decomposer = Tavro3::shared_basis_decomposer();
    for (std::uint64_t seed = 0; seed < 1000; ++seed) {
        const Mat u = ref::random_unitary(4, 5000 + seed);
        const Tavro3::TwoQubitWeylDecomposition w(u);
        EXPECT_LE(w.a, kPi4);
        EXPECT_LE(w.b, w.a);
        EXPECT_LE(std::abs(w.c), w.b);
        EXPECT_LT(ref::max_abs_diff(decomp_test::record_product(w), u), 1e-12) << "seed " << seed;

        const QCircuit c = decomposer.decompose(u, {0, 1});
        const GateCounts n = count_gates(c);
        EXPECT_EQ(n.cz, 3) << "seed " << seed;
        EXPECT_EQ(n.other, 0);
        // At most eight U4: a pair between successive CZ gates plus the outer pairs, 2 * 3 + 2.
        EXPECT_LE(n.u4, 8);
        // With no factor left out, the global phase is carried too.
        const Mat product = circuit_unitary(c, {0, 1});
        // With all eight U4 present, the global phase is carried by the gates, so the product must
        // match exactly; with fewer, it only has to match up to phase.
        if (n.u4 == 8)
            EXPECT_LT(ref::max_abs_diff(product, u), 1e-10) << "seed " << seed;
        else
            EXPECT_LT(decomp_test::distance_up_to_phase(product, u), 1e-10) << "seed " << seed;
    }
}

// Inputs on faces of the chamber need fewer CZ: 0 for products of local gates, 1 for CZ-like
// gates, and 2 when c = 0. SWAP, at the far corner, still needs 3.
TEST(BasisDecomposer, DegenerateInputsUseFewerCZ) {
    const struct {
        const char* name;
        Mat u;
        int cz;
        int max_u4;
    } cases[] = {
        {"identity", ref::identity(4), 0, 0},
        {"phase times identity", std::polar(1.0, 0.7) * ref::identity(4), 0, 0},
        {"product", locals(1), 0, 2},
        {"X on the second qubit", ref::kron(ref::pauli_x(), ref::identity(2)), 0, 1},
        {"CZ", Eigen::Vector4cd(1, 1, 1, -1).asDiagonal().toDenseMatrix(), 1, 4},
        {"CNOT high control", permutation({0, 1, 3, 2}), 1, 4},
        {"CNOT low control", permutation({0, 3, 2, 1}), 1, 4},
        {"dressed CZ", locals(3) * interaction(kPi4, 0, 0) * locals(5), 1, 4},
        {"iSWAP", [] { Mat m = permutation({0, 2, 1, 3}); m(1, 2) = m(2, 1) = kI; return m; }(), 2, 6},
        {"Ud(0.4, 0, 0)", interaction(0.4, 0, 0), 2, 6},
        {"c = 0", locals(7) * interaction(0.6, 0.25, 0) * locals(9), 2, 6},
        {"c = 0, a = b", locals(11) * interaction(0.5, 0.5, 0) * locals(13), 2, 6},
        {"SWAP", permutation({0, 2, 1, 3}), 3, 8},
    };
    const auto& decomposer = Tavro3::shared_basis_decomposer();
    for (const auto& k : cases) {
        // The counts and the match are checked on each of fifteen calls with the same input.
        for (int rep = 0; rep < 15; ++rep) {
            const QCircuit c = decomposer.decompose(k.u, {0, 1});
            const GateCounts n = count_gates(c);
            EXPECT_EQ(n.cz, k.cz) << k.name;
            EXPECT_LE(n.u4, k.max_u4) << k.name;
            EXPECT_EQ(n.other, 0) << k.name;
            const Mat product = circuit_unitary(c, {0, 1});
            EXPECT_LT(decomp_test::distance_up_to_phase(product, k.u), 1e-10) << k.name;
            // 2 * cz + 2 is the full U4 count; for one CZ that is four.
            if (n.u4 == 2 * k.cz + 2)  // nothing left out: the phase is exact too
                EXPECT_LT(ref::max_abs_diff(product, k.u), 1e-10) << k.name;
        }
    }
}

TEST(BasisDecomposer, ProductFactorsLandOnTheirQubits) {
    // A (x) B: A acts on the second listed qubit, B on the first.
    const Mat a = ref::random_unitary(2, 41), b = ref::random_unitary(2, 42);
    // On qubits {7, 3}, a, the high factor of the Kronecker product, must land on 3 and b on 7.
    const QCircuit c = Tavro3::shared_basis_decomposer().decompose(ref::kron(a, b), {7, 3});
    ASSERT_EQ(count_gates(c).u4, 2);
    for (const QGate& g : c.expanded_gates()) {
        const Mat expected = g.target_qubits()[0] == 3 ? a : b;
        EXPECT_TRUE(decomp_test::distance_up_to_phase(g.matrix(true), expected) < 1e-12);
    }
}

// Each point lies within 1e-5 of a face or edge of the chamber, where fewer CZ might be chosen.
// Every circuit must still reach an average gate fidelity of at least 1 - 1e-9.
TEST(BasisDecomposer, InputsNearAFamilyKeepTheirFidelity) {
    const double e = 1e-5;
    const double points[][3] = {
        {e, e, 0},          {kPi4 - e, 0, 0},        {0.4, e, 0},          {kPi4, kPi4, e},
        {kPi4 - e, kPi4, kPi4}, {0.3, 0.3 + e, 0.3}, {0.3, 0.3 - e, -0.3}, {kPi4, kPi4 - e, 0.2},
        {0.5, 0.5 - e, 0.1}, {0.6, 0.2 + e, 0.2},    {0.6, 0.2, -0.2 + e},
    };
    const auto& decomposer = Tavro3::shared_basis_decomposer();
    for (const auto& p : points) {
        const Mat u = locals(51) * interaction(p[0], p[1], p[2]) * locals(53);
        for (int rep = 0; rep < 10; ++rep) {
            const QCircuit c = decomposer.decompose(u, {0, 1});
            EXPECT_EQ(count_gates(c).other, 0);
            EXPECT_GE(decomp_test::average_gate_fidelity(circuit_unitary(c, {0, 1}), u), 1 - 1e-9)
                << p[0] << " " << p[1] << " " << p[2];
        }
    }
}

TEST(BasisDecomposer, QubitOrderIsKept) {
    // Bit 0 of the target belongs to qubit 5, bit 1 to qubit 2.
    const auto& decomposer = Tavro3::shared_basis_decomposer();
    // Covers a random unitary, a CNOT and a local product, all on qubits 5 and 2. Every gate must
    // stay on those qubits, and the product must match when read in that order.
    for (const Mat& u : {ref::random_unitary(4, 61), Mat(permutation({0, 1, 3, 2})), locals(63)}) {
        const QCircuit c = decomposer.decompose(u, {5, 2});
        for (const QGate& g : c.expanded_gates())
            for (auto q : g.qubits()) EXPECT_TRUE(q == 5 || q == 2);
        EXPECT_LT(decomp_test::distance_up_to_phase(circuit_unitary(c, {5, 2}), u), 1e-10);
    }
}

TEST(BasisDecomposer, RefusesBadTargetsAndQubitLists) {
    const auto& decomposer = Tavro3::shared_basis_decomposer();
    // Matrices of size 2x2, 8x8 and 4x2 are refused, as are qubit lists that are empty, hold one
    // qubit, or repeat one.
    for (const Mat& m : {Mat(ref::identity(2)), Mat(ref::identity(8)), Mat(Mat::Zero(4, 2))})
        expect_throw_text<std::invalid_argument>([&] { decomposer.decompose(m, {0, 1}); },
                                                 "Expected a 4x4 matrix for target.");
    for (const Tavro3::QubitVector& qubits : {Tavro3::QubitVector{}, {3}, {3, 3}})
        expect_throw_text<std::invalid_argument>([&] { decomposer.decompose(ref::identity(4), qubits); },
                                                 "Expected two distinct qubits for the target.");
}

TEST(BasisDecomposer, NearlyUnitaryTargetsAreMetAndOthersRefused) {
    // Blocks of larger decompositions and oracle matrices are unitary only to
    // the library's usual precision; the circuit then meets the target to
    // about that precision.
    std::mt19937_64 rng(81);
    std::normal_distribution<double> g;
    const auto& decomposer = Tavro3::shared_basis_decomposer();
    for (double eps : {1e-13, 1e-10, 1e-8}) {
        for (int k = 0; k < 20; ++k) {
            Mat u = ref::random_unitary(4, rng());
            // Complex Gaussian noise of size eps is added to each of the 16 entries, read in
            // linear order. The circuit must then match the noisy target within 20 eps.
            for (Eigen::Index i = 0; i < u.size(); ++i) u(i) += eps * cd(g(rng), g(rng));
            const QCircuit c = decomposer.decompose(u, {0, 1});
            EXPECT_LT(decomp_test::distance_up_to_phase(circuit_unitary(c, {0, 1}), u), 20 * eps) << eps;
        }
    }
    // The 4x4 shear is far from unitary and is refused at the eigen step.
    Mat shear = ref::identity(4);
    shear(0, 1) = 0.5;
    expect_throw_text<std::runtime_error>([&] { decomposer.decompose(shear, {0, 1}); },
                                          "Eigen decomposition failed!");
}

TEST(BasisDecomposer, SharedInstanceIsBuiltOnceOnCZ) {
    const Tavro3::TwoQubitBasisDecomposer* seen[2] = {nullptr, nullptr};
    // Two threads that fetch the shared instance must get the same address, and a later call must
    // return it too.
    std::thread t0([&] { seen[0] = &Tavro3::shared_basis_decomposer(); });
    std::thread t1([&] { seen[1] = &Tavro3::shared_basis_decomposer(); });
    t0.join();
    t1.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &Tavro3::shared_basis_decomposer());
    const auto& cz = seen[0]->basis();
    // The basis record must lie at (π/4, 0, 0), the coordinates of CZ.
    EXPECT_NEAR(cz.a, kPi4, 1e-9);
    EXPECT_NEAR(cz.b, 0.0, 1e-9);
    EXPECT_NEAR(cz.c, 0.0, 1e-9);
    // A local decomposer is built the same way and gives equally valid circuits.
    const Tavro3::TwoQubitBasisDecomposer local;
    const Mat u = ref::random_unitary(4, 71);
    EXPECT_LT(decomp_test::distance_up_to_phase(circuit_unitary(local.decompose(u, {0, 1}), {0, 1}), u), 1e-10);
}

TEST(BasisDecomposer, ConcurrentCallsOnTheSharedInstance) {
    const auto& decomposer = Tavro3::shared_basis_decomposer();
    std::vector<double> worst(4, 0.0);
    std::vector<std::thread> threads;
    // Four threads each run 50 decompositions on the shared instance. Each thread writes only its
    // own slot of worst, so the results need no lock.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 50; ++k) {
                const Mat u = ref::random_unitary(4, 9000 + 100 * t + k);
                const double d =
                    decomp_test::distance_up_to_phase(circuit_unitary(decomposer.decompose(u, {0, 1}), {0, 1}), u);
                worst[t] = std::max(worst[t], d);
            }
        });
    for (auto& th : threads) th.join();
    for (double d : worst) EXPECT_LT(d, 1e-10);
}

}  // namespace
