// Kronecker products, their split and comparison up to phase.
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Transpiler/MatrixHelpers.h"

namespace {

using Eigen::Matrix2cd;
using Eigen::Matrix4cd;
using cd = std::complex<double>;

// Fills the matrix column by column with Gaussian complex entries. The Q factor of its QR
// decomposition is unitary, so the tests get varied unitaries from a fixed seed.
Matrix2cd random_unitary_2x2(std::mt19937& rng) {
    std::normal_distribution<double> g;
    Matrix2cd m;
    for (int i = 0; i < 4; ++i) m(i % 2, i / 2) = cd(g(rng), g(rng));
    Eigen::HouseholderQR<Matrix2cd> qr(m);
    return qr.householderQ();
}

// The first factor acts on bit 1 of the basis index. With X first, column 1 (bits 01) goes to row
// 3 (bits 11), so each entry is 1 exactly when row equals col XOR 2.
TEST(MatrixHelpers, KronPutsTheFirstFactorOnTheHighBit) {
    Matrix2cd x, id = Matrix2cd::Identity();
    x << 0, 1, 1, 0;
    const Matrix4cd k = Tavro3::kron_2x2(x, id);  // flips bit 1
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row)
            EXPECT_EQ(k(row, col), cd(row == (col ^ 2) ? 1.0 : 0.0)) << row << "," << col;
}

// A product fixes its factors only up to c and 1/c, so the test rebuilds the product instead of
// comparing a and b with a0 and b0. X (x) H and H (x) X put zeros in whole 2x2 corners of u, next
// to fifty random pairs.
TEST(MatrixHelpers, SplitReproducesRandomAndZeroCornerProducts) {
    std::mt19937 rng(7);
    Matrix2cd x, h;
    x << 0, 1, 1, 0;
    h << 1, 1, 1, -1;
    h /= std::sqrt(2.0);
    std::vector<std::pair<Matrix2cd, Matrix2cd>> cases = {{x, h}, {h, x}};
    for (int i = 0; i < 50; ++i) cases.emplace_back(random_unitary_2x2(rng), random_unitary_2x2(rng));
    for (const auto& [a0, b0] : cases) {
        const Matrix4cd u = Tavro3::kron_2x2(a0, b0);
        ASSERT_TRUE(Tavro3::is_kron_product(u));
        Matrix2cd a, b;
        Tavro3::split_kron_product(u, a, b);
        EXPECT_LT((Tavro3::kron_2x2(a, b) - u).norm(), 1e-12);
    }
}

// With the control on bit 0, the CNOT swaps indices 1 and 3. Neither it nor SWAP can be split, so
// both must be rejected.
TEST(MatrixHelpers, EntanglingGatesAreNoProducts) {
    Matrix4cd cnot = Matrix4cd::Zero();
    cnot(0, 0) = cnot(2, 2) = cnot(1, 3) = cnot(3, 1) = 1.0;  // control on bit 0
    EXPECT_FALSE(Tavro3::is_kron_product(cnot));
    Matrix4cd swap = Matrix4cd::Zero();
    swap(0, 0) = swap(3, 3) = swap(1, 2) = swap(2, 1) = 1.0;
    EXPECT_FALSE(Tavro3::is_kron_product(swap));
}

// The is_kron_product call must accept these matrices, which differ from a product by under about
// e. With e = 5e-7, each entry is about 2.5e-7 from 1, and the split product must stay within 1e-6
// of u.
TEST(MatrixHelpers, NearProductsSplitNearTheirUnitary) {
    // CNOT, RZ(e) on the target, CNOT: diag(e^{-ie/2 Z(x)Z}) -- a product only
    // up to a tiny entangling angle. The split must stay near the identity.
    for (double e : {2e-10, 1e-9, 1e-8, 1e-7, 5e-7}) {
        Matrix4cd u = Matrix4cd::Zero();
        const cd m = std::exp(cd(0, -e / 2)), p = std::exp(cd(0, e / 2));
        u(0, 0) = m;
        u(1, 1) = p;
        u(2, 2) = p;
        u(3, 3) = m;
        ASSERT_TRUE(Tavro3::is_kron_product(u)) << e;
        Matrix2cd a, b;
        Tavro3::split_kron_product(u, a, b);
        EXPECT_LT((Tavro3::kron_2x2(a, b) - u).norm(), 1e-6) << e;
    }
}

// The phases include 0 and almost pi. X and the identity differ by more than a phase, and a size
// mismatch throws invalid_argument instead of returning false.
TEST(MatrixHelpers, EqualUpToPhase) {
    std::mt19937 rng(3);
    const Matrix2cd a = random_unitary_2x2(rng);
    for (double t : {0.0, 0.3, 1.0, 3.14159, -2.0})
        EXPECT_TRUE(Tavro3::equal_up_to_phase(a, std::exp(cd(0, t)) * a, 1e-12)) << t;
    Matrix2cd x;
    x << 0, 1, 1, 0;
    EXPECT_FALSE(Tavro3::equal_up_to_phase(x, Matrix2cd::Identity(), 1e-12));
    try {
        Tavro3::equal_up_to_phase(Eigen::MatrixXcd::Identity(2, 2), Eigen::MatrixXcd::Identity(4, 4), 1e-12);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Matrices A and B must have the same dimensions.");
    }
}

}  // namespace
