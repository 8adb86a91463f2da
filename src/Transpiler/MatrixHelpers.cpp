// Kronecker products of 2x2 matrices, their test and split, and comparison up
// to a global phase.
#include "Transpiler/MatrixHelpers.h"

#include <cmath>
#include <complex>
#include <stdexcept>

namespace Tavro3 {

Eigen::Matrix4cd kron_2x2(const Eigen::Matrix2cd& a, const Eigen::Matrix2cd& b) {
    Eigen::Matrix4cd out;
    for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 2; ++q) out.block<2, 2>(2 * p, 2 * q) = a(p, q) * b;
    return out;
}

bool is_kron_product(const Eigen::Matrix4cd& u) {
    // Row 2r + s of R lists entry (r, s) of each 2x2 sub-block of U, the
    // sub-blocks taken row by row: R has rank one exactly for products.
    Eigen::Matrix4cd r;
    for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 2; ++q)
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j) r(2 * i + j, 2 * p + q) = u(2 * p + i, 2 * q + j);
    const Eigen::Vector4d singular = Eigen::JacobiSVD<Eigen::Matrix4cd>(r).singularValues();
    int large = 0;
    for (int k = 0; k < 4; ++k) large += singular(k) > 1e-6 ? 1 : 0;
    return large == 1;
}

void split_kron_product(const Eigen::Matrix4cd& u, Eigen::Matrix2cd& a, Eigen::Matrix2cd& b) {
    for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 2; ++q) a(p, q) = std::sqrt(u.block<2, 2>(2 * p, 2 * q).determinant());
    const Eigen::Matrix2cd u00 = u.block<2, 2>(0, 0);
    if (std::norm(u00(0, 0)) > 1e-10 || std::norm(u00(0, 1)) > 1e-10)
        b = u00 / a(0, 0);
    else
        b = u.block<2, 2>(0, 2) / a(0, 1);
    // The square root fixes each entry of A only up to its sign: keep the sign
    // whose product reproduces the sub-block with the smaller residual. A
    // yes/no test against a tight tolerance flips factors of blocks that are
    // products only up to a tiny entangling angle.
    for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 2; ++q) {
            const Eigen::Matrix2cd block = u.block<2, 2>(2 * p, 2 * q);
            const double kept = (block - a(p, q) * b).squaredNorm();
            const double negated = (block + a(p, q) * b).squaredNorm();
            if (negated < kept) a(p, q) = -a(p, q);
        }
}

bool equal_up_to_phase(const Eigen::MatrixXcd& a, const Eigen::MatrixXcd& b, double tolerance) {
    if (a.rows() != b.rows() || a.cols() != b.cols())
        throw std::invalid_argument("Matrices A and B must have the same dimensions.");
    std::complex<double> t = 0.0;
    for (Eigen::Index j = 0; j < a.cols(); ++j)
        for (Eigen::Index i = 0; i < a.rows(); ++i) t += std::conj(a(i, j)) * b(i, j);
    const double n = static_cast<double>(a.rows());
    if (n == 0.0) return std::abs(1.0 - std::abs(t)) < tolerance;
    return std::abs(1.0 - std::abs(t) / n) < tolerance;
}

}  // namespace Tavro3
