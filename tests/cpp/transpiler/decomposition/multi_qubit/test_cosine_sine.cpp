// Cosine-sine decomposition, the eigen-split of block pairs and the cosine-sine
// demultiplexing, each multiplied back independently.
#include <cmath>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "CircuitProduct.h"
#include "Transpiler/Decomposition/CosineSineDecomposition.h"
#include "Transpiler/Decomposition/UnitaryEigen.h"
#include "support/ExpectThrow.h"

namespace {

using namespace Tavro3;
using Eigen::MatrixXcd;
using ref::Mat;
using cd = std::complex<double>;

// π to double precision: every cosine-sine angle must lie in [0, π/2], and the swapped-halves case
// expects each angle to be π/2.
constexpr double kPi = 3.141592653589793;

// Holds the outputs of one cosine-sine split: the unitary blocks L0 and L1 on the left, R0 and R1
// on the right, and one angle per half-block row, so an input of size 2b gives b angles.
struct CsdParts {
    MatrixXcd l0, l1, r0, r1;
    std::vector<double> theta;
};

// Wraps the out-parameter call so that each test gets all five outputs as one value; anything
// cosine_sine_decomposition throws reaches the test unchanged.
CsdParts csd(const MatrixXcd& u) {
    CsdParts p;
    cosine_sine_decomposition(u, p.l0, p.l1, p.theta, p.r0, p.r1);
    return p;
}

// diag(L0, L1) [[C, -S], [S, C]] diag(R0, R1), built from its blocks.
Mat rebuild(const CsdParts& p) {
    // The half size is read from L0, and all four blocks and theta are taken to share it: an 8x8
    // input gives 4x4 blocks and 8x8 rebuilt factors.
    const Eigen::Index b = p.l0.rows();
    Mat left = Mat::Zero(2 * b, 2 * b), mid = Mat::Zero(2 * b, 2 * b), right = Mat::Zero(2 * b, 2 * b);
    left.topLeftCorner(b, b) = p.l0;
    left.bottomRightCorner(b, b) = p.l1;
    right.topLeftCorner(b, b) = p.r0;
    right.bottomRightCorner(b, b) = p.r1;
    // Each angle fills one 2x2 rotation spread over rows i and b + i. At theta = π/2 the cosines
    // vanish and mid swaps the halves with a sign that L and R must absorb.
    for (Eigen::Index i = 0; i < b; ++i) {
        const double c = std::cos(p.theta[i]), s = std::sin(p.theta[i]);
        mid(i, i) = mid(b + i, b + i) = c;
        mid(i, b + i) = -s;
        mid(b + i, i) = s;
    }
    // The product is formed in the order written above, so a factor placed on the wrong side shows
    // up as a difference from u.
    return left * mid * right;
}

// Requires U U^H to equal the identity within 1e-10 in Frobenius norm; it is applied to L0, L1, R0
// and R1 and to the V and W of the pair split.
bool unitary(const Mat& m) { return (m * m.adjoint() - ref::identity(m.rows())).norm() < 1e-10; }

// Covers sizes 2, 4, ..., 64, each random unitary seeded by its dimension; the rebuilt product
// must match entry by entry and every block must be unitary.
TEST(CosineSineDecomposition, RandomUnitariesMultiplyBack) {
    for (std::size_t dim = 2; dim <= 64; dim *= 2) {
        const Mat u = ref::random_unitary(dim, dim);
        const CsdParts p = csd(u);
        // There is one angle per half-block row, so a 64x64 input gives 32 angles.
        ASSERT_EQ(p.theta.size(), dim / 2);
        EXPECT_LT(ref::max_abs_diff(rebuild(p), u), 1e-10) << dim;
        EXPECT_TRUE(unitary(p.l0) && unitary(p.l1) && unitary(p.r0) && unitary(p.r1)) << dim;
        // Each angle must lie in [0, π/2] and must not exceed the one before it, with 1e-12
        // allowed for ties; as theta falls the cosines rise, which is the order named inline.
        for (std::size_t i = 0; i < p.theta.size(); ++i) {
            EXPECT_GE(p.theta[i], 0.0);
            EXPECT_LE(p.theta[i], kPi / 2);
            if (i > 0) EXPECT_LE(p.theta[i], p.theta[i - 1] + 1e-12);  // cosines ascending
        }
    }
}

// The blocks of five to seven qubits, split to rounding accuracy (Frobenius
// norms, which unitary factors leave unchanged).
TEST(CosineSineDecomposition, LargeBlocksSplitToRoundingAccuracy) {
    // Covers sizes 32, 64 and 128 with two seeds each; the seeds 1000 * dim + seed keep these
    // unitaries apart from those of the other tests.
    for (std::size_t dim : {32, 64, 128})
        for (std::uint64_t seed = 0; seed < 2; ++seed) {
            const Mat u = ref::random_unitary(dim, 1000 * dim + seed);
            const CsdParts p = csd(u);
            // The bound grows with the size, about 1e-12 at 128. As a Frobenius bound it is at
            // least as strict as the same bound on the largest entry.
            const double bound = 8e-15 * double(dim);
            EXPECT_LT((rebuild(p) - u).norm(), bound) << dim;
            // Each block is checked as F^H F against the identity of size dim / 2 under the same
            // bound.
            for (const Mat* f : {&p.l0, &p.l1, &p.r0, &p.r1})
                EXPECT_LT((f->adjoint() * *f - ref::identity(dim / 2)).norm(), bound) << dim;
        }
}

// Both inputs have known angles. A block-diagonal unitary has no coupling between its halves, so
// every angle is 0; the half swap has only off-diagonal identity blocks, so every angle is π/2.
TEST(CosineSineDecomposition, BlockDiagonalAndSwappedHalves) {
    Mat block = Mat::Zero(8, 8);
    block.topLeftCorner(4, 4) = ref::random_unitary(4, 1);
    block.bottomRightCorner(4, 4) = ref::random_unitary(4, 2);
    Mat swapped = Mat::Zero(8, 8);
    swapped.topRightCorner(4, 4) = ref::identity(4);
    swapped.bottomLeftCorner(4, 4) = ref::identity(4);
    // Each case pairs an input with the angle that all four of its thetas must equal.
    const std::pair<Mat, double> cases[] = {{block, 0.0}, {swapped, kPi / 2}};
    for (const auto& [u, angle] : cases) {
        const CsdParts p = csd(u);
        EXPECT_LT(ref::max_abs_diff(rebuild(p), u), 1e-12);
        for (double t : p.theta) EXPECT_NEAR(t, angle, 1e-12);
    }
}

// Raising entry (0, 0) of a 4x4 unitary by 0.5 makes it non-unitary. The call must throw "csd
// fail!" and write exactly one report line to stderr.
TEST(CosineSineDecomposition, NonUnitaryInputWritesTheReportLine) {
    Mat m = ref::random_unitary(4, 3);
    m(0, 0) += 0.5;
    // Stderr is captured before the call so that the whole report line, including its closing
    // newline, can be compared.
    testing::internal::CaptureStderr();
    expect_throw_text<std::runtime_error>([&] { csd(m); }, "csd fail!");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Decomposition.cpp 433 Tavro3::QSDecomposition::_cosine_sine_decomposition csd fail!\n");
}

// A difference of modulus exactly 0.5 passes at tolerance 0.5 and fails at 0.49, so the comparison
// includes its bound. Different shapes fail even at 1.0, and a NaN entry fails even against itself
// at 1e9.
TEST(CosineSineDecomposition, ApproxEqualRules) {
    const Mat a = ref::identity(2);
    Mat b = a;
    b(0, 1) = cd(0.3, 0.4);  // modulus exactly 0.5
    EXPECT_TRUE(matrix_approx_equal(a, b, 0.5));
    EXPECT_FALSE(matrix_approx_equal(a, b, 0.49));
    EXPECT_FALSE(matrix_approx_equal(a, ref::identity(4), 1.0));
    b(1, 1) = cd(std::nan(""), 0.0);
    EXPECT_FALSE(matrix_approx_equal(b, b, 1e9));
}

// For each pair (U1, U2) the split must give unitary V and W and a diagonal d with U1 = V D W and
// U2 = V D^H W, so that U1 U2^H = V D^2 V^H.
TEST(PairDemultiplexing, PairsSplitIntoSharedFactors) {
    // Random pairs; an equal pair (d = 1); a pair whose product is Hermitian
    // only up to rounding (the Schur branch); an exactly Hermitian product.
    const Mat q = ref::random_unitary(4, 8);
    // Z (x) X is Hermitian; pairing Zq with q gives U1 U2^H = Z q q^H, which equals it only up to
    // the rounding in q q^H.
    const Mat z = ref::kron(ref::pauli_z(), ref::pauli_x());
    // The three fixed pairs: (q, q) needs d = 1, (Zq, q) takes the path for a product that is
    // Hermitian up to rounding, and (Z, I) has an exactly Hermitian product.
    std::vector<std::pair<Mat, Mat>> pairs = {{q, q}, {z * q, q}, {z, ref::identity(4)}};
    // Adds random pairs of sizes 2 to 16, seeded 10 + dim and 20 + dim.
    for (std::size_t dim = 2; dim <= 16; dim *= 2)
        pairs.emplace_back(ref::random_unitary(dim, 10 + dim), ref::random_unitary(dim, 20 + dim));
    for (const auto& [u1, u2] : pairs) {
        const PairDemultiplexing f = demultiplex_pair({u1, u2});
        EXPECT_TRUE(unitary(f.v) && unitary(f.w));
        // d is returned as a vector and expanded to a dense diagonal so that both products can be
        // formed.
        const Mat d = f.d.asDiagonal();
        EXPECT_LT(ref::max_abs_diff(f.v * d * f.w, u1), 1e-10);
        EXPECT_LT(ref::max_abs_diff(f.v * d.adjoint() * f.w, u2), 1e-10);
    }
    // Equal inputs force D = D^H, so every entry is ±1. The test requires all of them to be 1.
    const PairDemultiplexing same = demultiplex_pair({q, q});
    EXPECT_LT((same.d - Eigen::VectorXcd::Ones(4)).cwiseAbs().maxCoeff(), 1e-10);
}

// The split must be as exact as the product of its factors allows, at every
// block size the decompositions reach: random pairs (whose eigenphases crowd
// together from 32 columns on) and pairs whose product has repeated eigenvalues.
TEST(PairDemultiplexing, SplitsAreExactToRoundingUpTo64Columns) {
    // Gives 24 random pairs: sizes 2 to 64 with four seeds each, the second matrix seeded 7 + seed
    // whatever the size.
    std::vector<std::pair<Mat, Mat>> pairs;
    for (std::size_t dim = 2; dim <= 64; dim *= 2)
        for (std::uint64_t seed = 0; seed < 4; ++seed)
            pairs.emplace_back(ref::random_unitary(dim, 100 * dim + seed), ref::random_unitary(dim, 7 + seed));
    // Adds two pairs, of sizes 4 and 16, built so that U1 U2^H = Q P Q^H has repeated eigenvalues.
    for (std::size_t dim : {4, 16}) {
        Eigen::VectorXcd phases(dim);
        // Integer division i / 2 gives phases 0, 0, π/3, π/3, and so on. At size 16 the phases
        // reach 2π and 7π/3, so the values at 0 and π/3 occur four times each.
        for (std::size_t i = 0; i < dim; ++i) phases(i) = std::polar(1.0, (i / 2) * kPi / 3);  // each twice
        const Mat q = ref::random_unitary(dim, 3 * dim), u2 = ref::random_unitary(dim, 5 * dim);
        // Since U1 = Q P Q^H U2, the product U1 U2^H is Q P Q^H with its repeated eigenvalues, up
        // to rounding.
        pairs.emplace_back(q * phases.asDiagonal() * q.adjoint() * u2, u2);
    }
    // Frobenius norms: unitary factors leave them unchanged, so an eigenvector
    // defect of V shows at full size instead of spread over the entries.
    for (const auto& [u1, u2] : pairs) {
        const PairDemultiplexing f = demultiplex_pair({u1, u2});
        const Mat d = f.d.asDiagonal();
        const Mat id = ref::identity(u1.rows());
        // The bound allows 8e-15 per row, about 5.1e-13 at 64 columns.
        const double bound = 8e-15 * double(u1.rows());
        EXPECT_LT((f.v.adjoint() * f.v - id).norm(), bound) << u1.rows();
        EXPECT_LT((f.w.adjoint() * f.w - id).norm(), bound) << u1.rows();
        EXPECT_LT((f.v * d * f.w - u1).norm(), bound) << u1.rows();
        EXPECT_LT((f.v * d.adjoint() * f.w - u2).norm(), bound) << u1.rows();
    }
}

// diagonalize_normal must return eigenvalues and a unitary V with V diag V^H = X for unitaries of
// size 1 to 64 and for repeated eigenvalues. It must return false for matrices that are not
// normal.
TEST(UnitaryEigen, DiagonalisesUnitariesAndRefusesNonNormalMatrices) {
    std::vector<Mat> unitaries;
    // Sizes 1 to 64 with three seeds each make 21 random unitaries.
    for (std::size_t dim = 1; dim <= 64; dim *= 2)
        for (std::uint64_t seed = 0; seed < 3; ++seed) unitaries.push_back(ref::random_unitary(dim, 40 * dim + seed));
    Eigen::VectorXcd repeated(8);
    // Integer division i / 3 groups the eigenvalues three, three and two at phases 0, 2 and 4
    // radians.
    for (Eigen::Index i = 0; i < 8; ++i) repeated(i) = std::polar(1.0, double(i / 3) * 2.0);  // 3, 3 and 2 equal
    const Mat q = ref::random_unitary(8, 77);
    unitaries.push_back(q * repeated.asDiagonal() * q.adjoint());
    // The identity has one eigenvalue four times, so every unitary V is an eigenbasis of it.
    unitaries.push_back(ref::identity(4));
    for (const Mat& x : unitaries) {
        Eigen::VectorXcd eigenvalues;
        Mat v;
        ASSERT_TRUE(diagonalize_normal(x, eigenvalues, v)) << x.rows();
        const double bound = 8e-15 * double(x.rows());
        EXPECT_LT((v.adjoint() * v - ref::identity(x.rows())).norm(), bound) << x.rows();
        EXPECT_LT((v * eigenvalues.asDiagonal() * v.adjoint() - x).norm(), bound) << x.rows();
    }
    // Not normal: no unitary V makes V^H X V diagonal.
    Mat shear = ref::identity(2);
    // The shear [[1, 0.5], [0, 1]] has eigenvalue 1 twice but only one eigenvector, so no unitary
    // can diagonalise it.
    shear(0, 1) = 0.5;
    Mat lower = ref::random_unitary(6, 5);
    // Zeroing the strictly upper part of a random unitary leaves a lower-triangular matrix that is
    // in general not normal.
    lower.triangularView<Eigen::StrictlyUpper>().setZero();
    for (const Mat& x : {shear, lower}) {
        Eigen::VectorXcd eigenvalues;
        Mat v;
        EXPECT_FALSE(diagonalize_normal(x, eigenvalues, v)) << x;
    }
    // Nearly normal: a unitary with two eigenphases 1e-9 apart plus a small
    // strictly upper part. Its eigenvectors are far from orthogonal, so any
    // unitary V leaves V^H X V off-diagonal by about the size of that part:
    // refused, and whatever is accepted reproduces X to rounding.
    for (const std::size_t dim : {2, 4, 8, 16}) {
        Eigen::VectorXcd phases(static_cast<Eigen::Index>(dim));
        // Spaces the phases 0.7 radians apart; the next line moves the second to within 1e-9 of
        // the first.
        for (Eigen::Index i = 0; i < phases.size(); ++i) phases(i) = std::polar(1.0, 0.7 * double(i));
        phases(1) = phases(0) * std::polar(1.0, 1e-9);
        const Mat u = ref::random_unitary(dim, 900 + dim);
        Mat upper = ref::random_unitary(dim, 950 + dim);
        // Zeroing the lower triangle, diagonal included, leaves only the strictly upper part.
        upper.triangularView<Eigen::Lower>().setZero();
        // From 1e-10 up the call must refuse. At 1e-12 it may accept, but an accepted result must
        // still meet the rounding bound.
        for (const double size : {1e-12, 1e-10, 1e-8, 1e-6}) {
            const Mat x = u * phases.asDiagonal() * u.adjoint() + size * upper;
            Eigen::VectorXcd eigenvalues;
            Mat v;
            const bool accepted = diagonalize_normal(x, eigenvalues, v);
            if (size >= 1e-10) EXPECT_FALSE(accepted) << dim << " " << size;
            if (!accepted) continue;
            const double bound = 8e-15 * double(dim);
            EXPECT_LT((v.adjoint() * v - ref::identity(x.rows())).norm(), bound) << dim << " " << size;
            EXPECT_LT((v * eigenvalues.asDiagonal() * v.adjoint() - x).norm(), bound) << dim << " " << size;
        }
    }
}

// Lists of the wrong size throw without writing to stderr. The pair (2I, I) cannot be met by V D W
// with unitary factors, so it throws and writes exactly one report line.
TEST(PairDemultiplexing, Errors) {
    const Mat id = ref::identity(2);
    testing::internal::CaptureStderr();
    // Lists of one and of three matrices are refused with the same text, trailing space included.
    expect_throw_text<std::runtime_error>([&] { demultiplex_pair({id}); }, "um_vec size != 2 ");
    expect_throw_text<std::runtime_error>([&] { demultiplex_pair({id, id, id}); }, "um_vec size != 2 ");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    expect_throw_text<std::runtime_error>([&] { demultiplex_pair({2.0 * id, id}); },
                                          "Demultiplexing of unitary not correct!");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Decomposition.cpp 560 Tavro3::QSDecomposition::_qs_demultiplex Demultiplexing of "
              "unitary not correct!\n");
}

// For 2 to 5 qubits in a shuffled order, the split of a random unitary must multiply back up to
// phase and emit only one- and two-qubit gates. From three qubits on, its CNOT count must match
// the table.
TEST(CsDemultiplexing, WholeUnitariesMultiplyBackWithTheirCnotCounts) {
    // Indexed by qubit count. Entries 0 to 2 are never read, since counts are checked only for n
    // >= 3; the same values are the CSD two-qubit counts in the QS decomposition tests.
    const int expected_cnot[] = {0, 0, 0, 48, 224, 960};
    for (std::size_t n = 2; n <= 5; ++n) {
        QubitVector q(n);
        std::iota(q.begin(), q.end(), 0);
        // Seeding the shuffle with n fixes the qubit order for each size.
        std::mt19937_64 rng(n);
        std::shuffle(q.begin(), q.end(), rng);
        // The shift is done in size_t, giving 32 rows at n = 5.
        const Mat u = ref::random_unitary(std::size_t(1) << n, 30 + n);
        // A list holding a single matrix stands for the whole unitary.
        const auto gates = cs_demultiplex({u}, q).expanded_gates();
        EXPECT_LT(decomp_test::distance_up_to_phase(decomp_test::gates_unitary(n, gates),
                                                    ref::embed(n, q, u)),
                  1e-9)
            << "n=" << n;
        for (const auto& g : gates) EXPECT_LE(g.qubits_num(), 2u);
        if (n >= 3) EXPECT_EQ(decomp_test::count_type(gates, GateType::CNOT), expected_cnot[n]);
    }
}

TEST(CsDemultiplexing, MultiplexedListsAndTheEmptyList) {
    // diag(B0, B1, B2, B3) of 2x2 blocks is one uniformly controlled gate on q[0].
    const QubitVector q{2, 0, 1};
    std::vector<MatrixXcd> blocks;
    Mat full = Mat::Zero(8, 8);
    // The four 2x2 blocks sit on the diagonal of the 8x8 matrix at rows 0, 2, 4 and 6.
    for (int i = 0; i < 4; ++i) {
        blocks.push_back(ref::random_unitary(2, 60 + i));
        full.block(2 * i, 2 * i, 2, 2) = blocks.back();
    }
    EXPECT_LT(decomp_test::distance_up_to_phase(
                  decomp_test::circuit_unitary(3, csd_demultiplex(blocks, q)), ref::embed(3, q, full)),
              1e-9);
    // Two 4x4 blocks on the same qubits.
    blocks = {ref::random_unitary(4, 70), ref::random_unitary(4, 71)};
    // Clearing the matrix first keeps the earlier blocks out of this case.
    full.setZero();
    full.topLeftCorner(4, 4) = blocks[0];
    full.bottomRightCorner(4, 4) = blocks[1];
    EXPECT_LT(decomp_test::distance_up_to_phase(
                  decomp_test::circuit_unitary(3, csd_demultiplex(blocks, q)), ref::embed(3, q, full)),
              1e-9);
    // An empty list gives a circuit with no gates.
    EXPECT_TRUE(csd_demultiplex({}, q).expanded_gates().empty());
}

}  // namespace
