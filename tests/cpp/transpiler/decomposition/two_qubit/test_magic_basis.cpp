// Magic-basis change and the simultaneous diagonalisation of a complex
// symmetric unitary.
#include <algorithm>
#include <complex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Core/QuantumMachine/RandomEngine.h"
#include "DecompositionSupport.h"
#include "Transpiler/Decomposition/MagicBasis.h"
#include "support/ExpectThrow.h"

namespace {

using Eigen::Matrix4cd;
using decomp_test::cd;

TEST(MagicBasis, TransformIsInvertibleAndDiagonalisesPauliPairs) {
    const Matrix4cd m = ref::random_unitary(4, 11) * cd(0.3, 2.0);  // any matrix
    EXPECT_LT(ref::max_abs_diff(Tavro3::magic_basis_transform(Tavro3::magic_basis_transform(m, true), false), m), 1e-14);
    EXPECT_LT(ref::max_abs_diff(Tavro3::magic_basis_transform(Tavro3::magic_basis_transform(m, false), true), m), 1e-14);
    EXPECT_LT(ref::max_abs_diff(Tavro3::magic_basis_transform(Matrix4cd::Identity(), true), ref::identity(4)), 1e-15);

    const struct {
        Eigen::MatrixXcd pauli;
        Eigen::Vector4d diagonal;
    } cases[] = {
        {ref::pauli_x(), Eigen::Vector4d(1, -1, 1, -1)},
        {ref::pauli_y(), Eigen::Vector4d(-1, 1, 1, -1)},
        {ref::pauli_z(), Eigen::Vector4d(1, 1, -1, -1)},
    };
    for (const auto& c : cases) {
        const Matrix4cd pair = ref::kron(c.pauli, c.pauli);
        const Eigen::MatrixXcd expected = c.diagonal.cast<cd>().asDiagonal();
        EXPECT_LT(ref::max_abs_diff(Tavro3::magic_basis_transform(pair, true), expected), 1e-15);
    }
}

// What an accepted diagonalisation promises: P real and orthogonal, and
// X = P diag(D) P^T within the acceptance bound |X - M2|_F <= 1e-13 min(|X|_F, |M2|_F).
// Orthogonality is the eigen solver's backward error, a few units of rounding
// times the dimension.
void expect_valid_diagonalization(const Matrix4cd& m2, const Tavro3::SymmetricDiagonalization& r) {
    EXPECT_EQ(r.p.imag().cwiseAbs().maxCoeff(), 0.0);
    EXPECT_LT(ref::max_abs_diff(r.p.transpose() * r.p, ref::identity(4)), 1e-14);
    const Matrix4cd rebuilt = r.p * r.d.asDiagonal() * r.p.transpose();
    EXPECT_LE((rebuilt - m2).norm(), 1e-13 * std::min(rebuilt.norm(), m2.norm()));
}

TEST(MagicBasis, DiagonalisationReproducesSymmetricUnitaries) {
    Tavro3::internal::seed_thread_random_engines_for_testing(47);
    for (int rep = 0; rep < 200; ++rep) {
        // U^T U of a random unitary, as the Weyl decomposition forms it.
        const Matrix4cd u = ref::random_unitary(4, 100 + rep);
        const Matrix4cd m2 = u.transpose() * u;
        expect_valid_diagonalization(m2, Tavro3::diagonalize_complex_symmetric(m2));
    }
    for (int rep = 0; rep < 10; ++rep) {
        const Tavro3::SymmetricDiagonalization r = Tavro3::diagonalize_complex_symmetric(Matrix4cd::Identity());
        expect_valid_diagonalization(Matrix4cd::Identity(), r);
        EXPECT_LT((r.d - Eigen::Vector4cd::Ones()).cwiseAbs().maxCoeff(), 1e-15);
    }
    // Distinct diagonal entries: P is a signed permutation and D lists the
    // entries in the order of P's columns.
    const Eigen::Vector4cd entries(std::polar(1.0, 0.3), std::polar(1.0, 1.1), std::polar(1.0, -2.0),
                                   std::polar(1.0, 2.9));
    const Matrix4cd diagonal = entries.asDiagonal();
    for (int rep = 0; rep < 10; ++rep) {
        const Tavro3::SymmetricDiagonalization r = Tavro3::diagonalize_complex_symmetric(diagonal);
        expect_valid_diagonalization(diagonal, r);
        for (int k = 0; k < 4; ++k) {
            Eigen::Index row;
            const double largest = r.p.col(k).cwiseAbs().maxCoeff(&row);
            EXPECT_NEAR(largest, 1.0, 1e-14);
            EXPECT_LT(std::abs(r.d(k) - entries(row)), 1e-14);
        }
    }
}

TEST(MagicBasis, DiagonalisationRefusesMatricesNoOrthogonalPReproduces) {
    // P diag(D) P^T is symmetric, so every try on a non-symmetric matrix is
    // rejected; the call must fail rather than return the last try.
    Matrix4cd shear = Matrix4cd::Identity();
    shear(0, 1) = 0.5;
    expect_throw_text<std::runtime_error>([&] { Tavro3::diagonalize_complex_symmetric(shear); },
                                          "Eigen decomposition failed!");
}

}  // namespace
