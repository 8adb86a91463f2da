// Split of a two-qubit tensor product into its one-qubit factors.
#include "Transpiler/Decomposition/ProductSplit.h"

#include <cmath>
#include <complex>
#include <stdexcept>

#include "Transpiler/MatrixHelpers.h"

namespace Tavro3 {
namespace {

using cd = std::complex<double>;

double magnitude(const cd& z) { return std::hypot(z.real(), z.imag()); }
double arg(const cd& z) { return std::atan2(z.imag(), z.real()); }

cd det_2x2(const Eigen::Matrix2cd& m) { return m(0, 0) * m(1, 1) - m(1, 0) * m(0, 1); }

}  // namespace

ProductGateFactors decompose_two_qubit_product_gate(const Eigen::Matrix4cd& u) {
    // U = L (x) R: a block of U in column block 0 is L(i, 0) R; take the one
    // with the larger weight so that R can be normalised to determinant 1.
    Eigen::Matrix2cd r = u.block<2, 2>(0, 0);
    cd det_r = det_2x2(r);
    if (magnitude(det_r) < 0.1) {
        r = u.block<2, 2>(2, 0);
        det_r = det_2x2(r);
    }
    if (magnitude(det_r) < 0.1)
        throw std::runtime_error("decompose_two_qubit_product_gate: unable to decompose: detR < 0.1");
    r /= std::sqrt(det_r);

    // U (I (x) R^H) = L (x) I: L sits on rows and columns 0 and 2.
    const Eigen::Matrix4cd t = u * kron_2x2(Eigen::Matrix2cd::Identity(), r.adjoint());
    Eigen::Matrix2cd l;
    l << t(0, 0), t(0, 2), t(2, 0), t(2, 2);
    const cd det_l = l(0, 0) * l(1, 1) - l(0, 1) * l(1, 0);
    if (magnitude(det_l) < 0.9)
        throw std::runtime_error("decompose_two_qubit_product_gate: unable to decompose: detL < 0.9");
    l /= std::sqrt(det_l);

    ProductGateFactors out;
    out.phase = arg(det_l) * 0.5;
    out.right = r;
    out.left = l;

    const Eigen::Matrix4cd k = kron_2x2(l, r);
    const cd trace = (k.conjugate().cwiseProduct(u)).sum();
    if (std::abs(magnitude(trace) - 4.0) > 1e-8)
        throw std::runtime_error(
            "decompose_two_qubit_product_gate: decomposition failed: deviation too large");
    return out;
}

double fmod_non_negative(double x, double m) {
    const double r = std::fmod(x, m);
    return r < 0 ? r + m : r;
}

}  // namespace Tavro3
