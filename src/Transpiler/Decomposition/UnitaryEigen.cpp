// Eigen-decomposition of a normal matrix from a Hermitian combination of its
// parts, polished by pairwise rotations.
#include "Transpiler/Decomposition/UnitaryEigen.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace Tavro3 {

namespace {

using Eigen::Index;
using Eigen::MatrixXcd;
using Eigen::VectorXcd;

// Largest off-diagonal modulus of a square matrix.
double largest_off_diagonal(const MatrixXcd& t) {
    double largest = 0.0;
    for (Index j = 0; j < t.cols(); ++j)
        for (Index i = 0; i < t.rows(); ++i)
            if (i != j) largest = std::max(largest, std::abs(t(i, j)));
    return largest;
}

// One sweep of two-sided rotations over the pairs (i, j) whose off-diagonal
// entries of T = V^H X V exceed `threshold`: each diagonalises its 2x2 block by
// that block's Schur vectors G, T <- G^H T G and V <- V G on columns i and j.
// Returns whether any pair was rotated.
bool rotate_pairs(MatrixXcd& t, MatrixXcd& v, double threshold) {
    using cd = std::complex<double>;
    const Index b = t.rows();
    bool rotated = false;
    for (Index j = 1; j < b; ++j)
        for (Index i = 0; i < j; ++i) {
            if (std::norm(t(i, j)) + std::norm(t(j, i)) <= threshold * threshold) continue;
            Eigen::Matrix2cd block;
            block << t(i, i), t(i, j), t(j, i), t(j, j);
            const Eigen::Matrix2cd g = Eigen::ComplexSchur<Eigen::Matrix2cd>(block).matrixU();
            for (Index r = 0; r < b; ++r) {
                const cd a = t(r, i), c = t(r, j);
                t(r, i) = a * g(0, 0) + c * g(1, 0);
                t(r, j) = a * g(0, 1) + c * g(1, 1);
                const cd p = v(r, i), q = v(r, j);
                v(r, i) = p * g(0, 0) + q * g(1, 0);
                v(r, j) = p * g(0, 1) + q * g(1, 1);
            }
            for (Index c = 0; c < b; ++c) {
                const cd a = t(i, c), d = t(j, c);
                t(i, c) = std::conj(g(0, 0)) * a + std::conj(g(1, 0)) * d;
                t(j, c) = std::conj(g(0, 1)) * a + std::conj(g(1, 1)) * d;
            }
            rotated = true;
        }
    return rotated;
}

}  // namespace

// X is normal, so its Hermitian part (X + X^H)/2 and its skew part
// (X - X^H)/2i share its eigenvectors, and so does every real combination of
// the two. Two eigenvalues
// of the combination come close when two eigenphases of X lie nearly symmetric
// about atan(weight), and their eigenvectors then mix; pairwise rotations
// separate them again, since the eigenvalues of X themselves are apart. The
// result is accepted only when V^H X V, formed anew, is diagonal to about a
// hundred rounding units.
bool diagonalize_normal(const MatrixXcd& x, VectorXcd& eigenvalues, MatrixXcd& v) {
    constexpr double kWeight = 0.6180339887498949;
    constexpr double kRotate = 1e-14, kAccept = 1e-13;
    const std::complex<double> skew(0.0, -0.5 * kWeight);
    const MatrixXcd h = 0.5 * (x + x.adjoint()) + skew * (x - x.adjoint());
    const Eigen::SelfAdjointEigenSolver<MatrixXcd> solver(h, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) return false;
    v = solver.eigenvectors();
    MatrixXcd t = v.adjoint() * x * v;
    for (int sweep = 0; sweep < 3 && rotate_pairs(t, v, kRotate); ++sweep) {
    }
    t = v.adjoint() * x * v;
    if (!(largest_off_diagonal(t) <= kAccept)) return false;
    eigenvalues = t.diagonal();
    return true;
}

}  // namespace Tavro3
