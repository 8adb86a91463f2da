// Split of two-qubit tensor products, one-qubit Euler angles and the
// non-negative remainder.
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DecompositionSupport.h"
#include "Transpiler/Decomposition/EulerAngles.h"
#include "Transpiler/Decomposition/ProductSplit.h"
#include "support/ExpectThrow.h"

namespace {

using decomp_test::cd;
using decomp_test::Mat;
using Eigen::Matrix2cd;
using Eigen::Matrix4cd;

constexpr double kPi = 3.141592653589793;
const cd kI(0.0, 1.0);

Mat diag2(cd x, cd y) { return ref::m2(x, 0, 0, y); }

// One-qubit inputs whose Euler angles sit on branch cuts or degenerate axes.
std::vector<Mat> special_one_qubit() {
    return {ref::identity(2),   -ref::identity(2),       ref::pauli_x(), kI * ref::pauli_x(),
            ref::pauli_z(),     diag2(kI, kI),           ref::pauli_y(), ref::hadamard(),
            diag2(1.0, -kI)};
}

TEST(ProductSplit, ReproducesRandomAndSpecialProducts) {
    std::mt19937_64 rng(5);
    std::vector<std::pair<Mat, Mat>> cases;
    for (int k = 0; k < 50; ++k)
        cases.push_back({ref::random_unitary(2, rng()), ref::random_unitary(2, rng())});
    for (const Mat& s : special_one_qubit()) {
        cases.push_back({s, ref::identity(2)});
        cases.push_back({ref::identity(2), s});
        cases.push_back({s, ref::random_unitary(2, rng())});
    }
    for (const auto& [left, right] : cases) {
        const Matrix4cd u = ref::kron(left, right);
        const Tavro3::ProductGateFactors f = Tavro3::decompose_two_qubit_product_gate(u);
        EXPECT_NEAR(std::abs(f.left.determinant() - 1.0), 0.0, 1e-13);
        EXPECT_NEAR(std::abs(f.right.determinant() - 1.0), 0.0, 1e-13);
        EXPECT_LT(ref::max_abs_diff(std::polar(1.0, f.phase) * ref::kron(f.left, f.right), u), 1e-13)
            << "left\n" << left << "\nright\n" << right;
    }
}

TEST(ProductSplit, XOnTheHighBitTakesTheLowerBlock) {
    const Tavro3::ProductGateFactors f =
        Tavro3::decompose_two_qubit_product_gate(ref::kron(ref::pauli_x(), ref::identity(2)));
    EXPECT_LT(ref::max_abs_diff(f.right, ref::identity(2)), 1e-15);
    EXPECT_LT(ref::max_abs_diff(f.left, -kI * ref::pauli_x()), 1e-15);
    EXPECT_NEAR(f.phase, kPi / 2, 1e-15);
}

TEST(ProductSplit, EntanglingInputsAreRefused) {
    Matrix4cd cnot = Matrix4cd::Zero(), swap = Matrix4cd::Zero();
    cnot(0, 0) = cnot(1, 1) = cnot(2, 3) = cnot(3, 2) = 1.0;  // control on bit 1
    swap(0, 0) = swap(1, 2) = swap(2, 1) = swap(3, 3) = 1.0;
    expect_throw_text<std::runtime_error>([&] { Tavro3::decompose_two_qubit_product_gate(cnot); },
                                          "decompose_two_qubit_product_gate: unable to decompose: detL < 0.9");
    expect_throw_text<std::runtime_error>([&] { Tavro3::decompose_two_qubit_product_gate(swap); },
                                          "decompose_two_qubit_product_gate: unable to decompose: detR < 0.1");
    // A slightly entangled input passes both determinant tests and fails the
    // reconstruction check.
    const Matrix4cd near = ref::kron(ref::hadamard(), ref::hadamard()) * decomp_test::interaction(1e-3, 0, 0);
    expect_throw_text<std::runtime_error>(
        [&] { Tavro3::decompose_two_qubit_product_gate(near); },
        "decompose_two_qubit_product_gate: decomposition failed: deviation too large");
}

Mat rotation(const Mat& pauli, double t) { return ref::pauli_rotation(pauli, t); }

// zyz_angles wraps nothing: phi = arg + arg - arg lies in [-3pi, 3pi] and lam in
// [-2pi, 2pi]. xyx_angles shifts both by pi with fmod((t + pi) + pi, 2pi) - pi,
// whose remainder keeps the dividend's sign: lam' always lands in [-pi, pi),
// but phi' only in [-2pi, pi), since phi + 2pi can be negative. What matters
// is the product, which must reproduce U in every case.
TEST(EulerAngles, ZyzAndXyxReconstructRandomAndSpecialInputs) {
    std::mt19937_64 rng(9);
    std::vector<Mat> inputs = special_one_qubit();
    for (int k = 0; k < 4000; ++k) inputs.push_back(ref::random_unitary(2, rng()));
    const Mat x = ref::pauli_x(), y = ref::pauli_y(), z = ref::pauli_z();
    int phi_below_minus_pi = 0;
    for (const Mat& u : inputs) {
        const Tavro3::EulerAngles e = Tavro3::zyz_angles(u);
        EXPECT_LT(ref::max_abs_diff(std::polar(1.0, e.phase) * rotation(z, e.phi) * rotation(y, e.theta) *
                                        rotation(z, e.lam), u), 1e-14) << u;
        EXPECT_LE(std::abs(e.phi), 3 * kPi) << u;
        EXPECT_LE(std::abs(e.lam), 2 * kPi) << u;
        const Tavro3::EulerAngles f = Tavro3::xyx_angles(u);
        EXPECT_LT(ref::max_abs_diff(std::polar(1.0, f.phase) * rotation(x, f.phi) * rotation(y, f.theta) *
                                        rotation(x, f.lam), u), 1e-14) << u;
        EXPECT_GE(f.phi, -2 * kPi) << u;
        EXPECT_LT(f.phi, kPi) << u;
        EXPECT_GE(f.lam, -kPi) << u;
        EXPECT_LT(f.lam, kPi) << u;
        phi_below_minus_pi += f.phi < -kPi;
    }
    // The wider range of phi' is reached by ordinary inputs, about one in forty.
    EXPECT_GT(phi_below_minus_pi, 0);
}

TEST(EulerAngles, ValuesOnTheBranchCuts) {
    const Tavro3::EulerAngles x = Tavro3::zyz_angles(ref::pauli_x());
    EXPECT_DOUBLE_EQ(x.theta, kPi);
    EXPECT_DOUBLE_EQ(x.phi, -kPi);
    EXPECT_DOUBLE_EQ(x.lam, 0.0);
    EXPECT_DOUBLE_EQ(x.phase, kPi / 2);
    const Tavro3::EulerAngles id = Tavro3::xyx_angles(ref::identity(2));
    EXPECT_EQ(id.theta, 0.0);
    EXPECT_DOUBLE_EQ(id.phi, -kPi);
    EXPECT_DOUBLE_EQ(id.lam, -kPi);
    EXPECT_DOUBLE_EQ(id.phase, -kPi);
}

TEST(FmodNonNegative, NeverNegativeAndKeepsNegativeZero) {
    const double two_pi = 6.283185307179586;
    EXPECT_DOUBLE_EQ(Tavro3::fmod_non_negative(-0.5, two_pi), two_pi - 0.5);
    EXPECT_DOUBLE_EQ(Tavro3::fmod_non_negative(7.0, two_pi), 7.0 - two_pi);
    const double negative_zero = Tavro3::fmod_non_negative(-two_pi, two_pi);
    EXPECT_EQ(negative_zero, 0.0);
    EXPECT_TRUE(std::signbit(negative_zero));
}

}  // namespace
