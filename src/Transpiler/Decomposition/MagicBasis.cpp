// Magic-basis change and the randomised simultaneous diagonalisation.
#include "Transpiler/Decomposition/MagicBasis.h"

#include <algorithm>
#include <complex>
#include <random>
#include <stdexcept>

#include "Core/QuantumMachine/RandomEngine.h"

namespace Tavro3 {
namespace {

using cd = std::complex<double>;

Eigen::Matrix4cd magic_basis() {
    const cd i(0.0, 1.0);
    Eigen::Matrix4cd b;
    b << 1, i, 0, 0,
         0, 0, i, 1,
         0, 0, i, -1,
         1, -i, 0, 0;
    return b;
}

}  // namespace

Eigen::Matrix4cd magic_basis_transform(const Eigen::Matrix4cd& m, bool into) {
    const Eigen::Matrix4cd b = magic_basis();
    const Eigen::Matrix4cd b_inverse = b.adjoint() * 0.5;
    if (into) return (b_inverse * m) * b;
    return (b * m) * b_inverse;
}

SymmetricDiagonalization diagonalize_complex_symmetric(const Eigen::Matrix4cd& m2) {
    TranspilerRandomEngine& engine = transpiler_random_engine();
    std::normal_distribution<double> normal(0.0, 1.0);

    const Eigen::Matrix4d re = m2.real();
    const Eigen::Matrix4d im = m2.imag();
    const double m2_norm = m2.squaredNorm();
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver;
    SymmetricDiagonalization out;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const double c = normal(engine);
        const double d = normal(engine);
        // The real and imaginary parts of a complex symmetric unitary commute,
        // so almost every real combination of them has M2's eigenvectors.
        const Eigen::Matrix4d combination = c * re + d * im;
        solver.compute(combination, Eigen::ComputeEigenvectors);
        if (solver.info() != Eigen::Success) throw std::runtime_error("Eigen decomposition failed!");

        out.p = solver.eigenvectors().cast<cd>();
        const Eigen::Matrix4cd t = out.p.transpose() * m2;
        for (int k = 0; k < 4; ++k) out.d(k) = t.row(k).transpose().cwiseProduct(out.p.col(k)).sum();
        const Eigen::Matrix4cd x = out.p * out.d.asDiagonal() * out.p.transpose();
        // The linear-algebra library's approximate equality at precision 1e-13.
        const double limit = 1e-26 * std::min(x.squaredNorm(), m2_norm);
        if ((x - m2).squaredNorm() <= limit) return out;
    }
    // No combination reproduced M2: it is not a complex symmetric unitary.
    throw std::runtime_error("Eigen decomposition failed!");
}

}  // namespace Tavro3
