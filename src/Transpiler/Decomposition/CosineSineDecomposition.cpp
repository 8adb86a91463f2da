// Cosine-sine decomposition of a unitary into two block-diagonal unitaries and
// a layer of rotation angles, and the entrywise approximate comparison.
#include "Transpiler/Decomposition/CosineSineDecomposition.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "Core/QuantumCircuit/ErrorReport.h"
#include "DecompositionReport.h"

namespace Tavro3 {

namespace {

using Eigen::Index;
using Eigen::MatrixXcd;
using Eigen::MatrixXd;

bool all_finite(const MatrixXcd& m) {
    return m.real().allFinite() && m.imag().allFinite();
}

MatrixXcd reverse_columns(const MatrixXcd& m) { return m.rowwise().reverse(); }

// hypot(Re d, Im d) <= tolerance. The modulus lies between max(|Re d|, |Im d|)
// and |Re d| + |Im d|, which settle almost every entry without the costly hypot.
bool modulus_within(const std::complex<double>& d, double tolerance) {
    const double re = std::abs(d.real()), im = std::abs(d.imag());
    if (re + im <= 0.5 * tolerance) return true;
    if (std::max(re, im) > tolerance) return false;
    return std::hypot(re, im) <= tolerance;
}

}  // namespace

bool matrix_approx_equal(const MatrixXcd& a, const MatrixXcd& b, double tolerance) {
    if (!all_finite(a) || !all_finite(b)) return false;
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (Index j = 0; j < a.cols(); ++j)
        for (Index i = 0; i < a.rows(); ++i) {
            if (!modulus_within(a(i, j) - b(i, j), tolerance)) return false;
        }
    return true;
}

void cosine_sine_decomposition(const MatrixXcd& u, MatrixXcd& l0, MatrixXcd& l1,
                               std::vector<double>& theta, MatrixXcd& r0, MatrixXcd& r1) {
    // The halves must exist and be square; an empty matrix has none.
    if (u.rows() < 2 || u.rows() != u.cols() || u.rows() % 2 != 0 || !all_finite(u))
        report_error(decomposition_report::kSource, __LINE__,
                     "Tavro3::QSDecomposition::_cosine_sine_decomposition",
                     "csd needs a finite square matrix of even dimension, at least 2.");
    const Index b = u.rows() / 2;
    const MatrixXcd u00 = u.topLeftCorner(b, b), u01 = u.topRightCorner(b, b);
    const MatrixXcd u10 = u.bottomLeftCorner(b, b), u11 = u.bottomRightCorner(b, b);

    // U00 = L0 C R0 with the cosines ascending, so that vanishing sines come last.
    // The divide-and-conquer SVD runs Jacobi rotations itself below 16 columns
    // and is several times faster than them on the 16- to 64-column blocks of
    // five to seven qubits.
    Eigen::BDCSVD<MatrixXcd> svd(u00, Eigen::ComputeFullU | Eigen::ComputeFullV);
    l0 = reverse_columns(svd.matrixU());
    const MatrixXcd yr = reverse_columns(svd.matrixV());
    r0 = yr.adjoint();
    MatrixXd c = MatrixXd::Zero(b, b);
    for (Index i = 0; i < b; ++i) c(i, i) = svd.singularValues()(b - 1 - i);

    // U10 Yr has orthogonal columns of norms sin(theta): its QR gives L1 S.
    Eigen::HouseholderQR<MatrixXcd> qr(u10 * yr);
    l1 = qr.householderQ() * MatrixXcd::Identity(b, b);
    MatrixXcd t = qr.matrixQR().topRows(b).triangularView<Eigen::Upper>();
    if ((t.imag().array().abs() > 1e-12).any()) {
        for (Index i = 0; i < b; ++i) {
            const double modulus = std::abs(t(i, i));
            if (modulus > 1e-11) {
                l1.col(i) *= t(i, i) / modulus;
                t(i, i) = modulus;
            }
        }
    }
    MatrixXd s = t.real();
    for (Index i = 0; i < b; ++i) {
        if (s(i, i) < 0) {
            s(i, i) = -s(i, i);
            l1.col(i) = -l1.col(i);
        }
    }

    // Each row of R1 from whichever of sin and cos is larger, for accuracy.
    const MatrixXcd from_sine = -(l0.adjoint() * u01);
    const MatrixXcd from_cosine = l1.adjoint() * u11;
    r1 = MatrixXcd::Zero(b, b);
    for (Index i = 0; i < b; ++i) {
        if (s(i, i) > c(i, i))
            r1.row(i) = from_sine.row(i) / s(i, i);
        else
            r1.row(i) = from_cosine.row(i) / c(i, i);
    }
    for (Index i = 0; i < b; ++i) theta.push_back(std::atan2(s(i, i), c(i, i)));

    MatrixXcd product(2 * b, 2 * b);
    const MatrixXcd cc = c.cast<std::complex<double>>(), sc = s.cast<std::complex<double>>();
    product.topLeftCorner(b, b) = l0 * cc * r0;
    product.topRightCorner(b, b) = -(l0 * sc * r1);
    product.bottomLeftCorner(b, b) = l1 * sc * r0;
    product.bottomRightCorner(b, b) = l1 * cc * r1;
    if (!matrix_approx_equal(product, u, 0.01))
        report_error(decomposition_report::kSource, 433,
                     "Tavro3::QSDecomposition::_cosine_sine_decomposition", "csd fail!");
}

}  // namespace Tavro3
