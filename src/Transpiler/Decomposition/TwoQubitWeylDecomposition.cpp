// Weyl decomposition of a two-qubit unitary: coordinates from the eigenphases
// of U^T U in the magic basis, local factors from the product split, folding
// into the Weyl chamber and snapping onto the special families.
#include "Transpiler/Decomposition/TwoQubitWeylDecomposition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <stdexcept>

#include "Transpiler/Decomposition/MagicBasis.h"
#include "Transpiler/Decomposition/PauliConstants.h"
#include "Transpiler/Decomposition/ProductSplit.h"
#include "Transpiler/Angles.h"

namespace Tavro3 {

using namespace angle;

namespace {

using cd = std::complex<double>;

// atan2 gives the angle in (-pi, pi], which fixes the branch of every phase derived below.
double arg(const cd& z) { return std::atan2(z.imag(), z.real()); }

}  // namespace

TwoQubitWeylDecomposition::TwoQubitWeylDecomposition() = default;

TwoQubitWeylDecomposition::TwoQubitWeylDecomposition(const Eigen::MatrixXcd& u) { compute(u); }

void TwoQubitWeylDecomposition::compute(const Eigen::MatrixXcd& u_in) {
    if (u_in.rows() != 4 || u_in.cols() != 4)
        throw std::invalid_argument("Expected a 4x4 matrix for target.");
    const Eigen::Matrix4cd u = u_in;
    const cd det = u.determinant();
    // Dividing by the principal fourth root of the determinant gives su determinant 1. For det =
    // -1, arg is pi, so the recorded phase is pi/4.
    const Eigen::Matrix4cd su = u * std::pow(det, -0.25);
    global_phase = arg(det) * 0.25;

    // In the magic basis the local factors are real orthogonal, so the
    // eigenphases of Up^T Up are those of the interaction squared.
    const Eigen::Matrix4cd up = magic_basis_transform(su, true);
    const Eigen::Matrix4cd m2 = up.transpose() * up;
    SymmetricDiagonalization diag = diagonalize_complex_symmetric(m2);
    Eigen::Matrix4cd& p = diag.p;

    std::array<double, 4> d;
    // Only three eigenphases are read; the fourth is set so that all four sum to zero, matching
    // determinant 1.
    for (int k = 0; k < 3; ++k) d[k] = -arg(diag.d(k)) * 0.5;
    d[3] = -d[0] - d[1] - d[2];
    std::array<double, 3> cs, folded;
    for (int k = 0; k < 3; ++k) {
        // cs is taken mod 2pi into [0, 2pi). folded is its distance to the nearest multiple of
        // pi/2. For cs = 1.4, fmod by pi/2 is 1.4 and pi/2 - 1.4 is about 0.17, so folded is about
        // 0.17.
        cs[k] = fmod_non_negative((d[k] + d[3]) * 0.5, kTwoPi);
        folded[k] = std::fmod(cs[k], kPi2);
        if (folded[k] > kPi2 - folded[k]) folded[k] = kPi2 - folded[k];
    }
    // Order the coordinates middle, largest, smallest folded value.
    std::array<int, 3> sorted = {0, 1, 2};
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](int x, int y) { return folded[x] < folded[y]; });
    // For folded = {0.3, 0.1, 0.2}, sorted is {1, 2, 0} and order is {2, 0, 1}.
    const std::array<int, 3> order = {sorted[1], sorted[2], sorted[0]};
    {
        // Copies are needed because the permutation reads old entries while overwriting them.
        // Index 3 of d and column 3 of p keep their places.
        const std::array<double, 3> cs_old = cs;
        const std::array<double, 4> d_old = d;
        const Eigen::Matrix4cd p_old = p;
        for (int j = 0; j < 3; ++j) {
            cs[j] = cs_old[order[j]];
            d[j] = d_old[order[j]];
            p.col(j) = p_old.col(order[j]);
        }
    }
    // Negating one eigenvector column leaves it an eigenvector but flips the sign of p's
    // determinant.
    if (p.determinant().real() < 0) p.col(3) = -p.col(3);

    Eigen::Vector4cd phases;
    for (int k = 0; k < 4; ++k) phases(k) = std::polar(1.0, d[k]);
    const Eigen::Matrix4cd k1 = magic_basis_transform(up * p * phases.asDiagonal(), false);
    const Eigen::Matrix4cd k2 = magic_basis_transform(p.transpose(), false);
    // The product split throws if k1 or k2 is not a tensor product within its tolerances.
    const ProductGateFactors s1 = decompose_two_qubit_product_gate(k1);
    const ProductGateFactors s2 = decompose_two_qubit_product_gate(k2);
    Eigen::Matrix2cd k1l = s1.left, k1r = s1.right, k2l = s2.left, k2r = s2.right;
    global_phase = (s1.phase + s2.phase) + global_phase;

    // Fold into the Weyl chamber pi/4 >= a >= b >= |c|; each move is a local
    // i*Pauli on both sides of the interaction and a shift of the phase.
    if (cs[0] > kPi2) {
        cs[0] -= k3Pi2;
        k1l = k1l * kIPauliY;
        k1r = k1r * kIPauliY;
        global_phase += kPi2;
    }
    if (cs[1] > kPi2) {
        cs[1] -= k3Pi2;
        k1l = k1l * kIPauliX;
        k1r = k1r * kIPauliX;
        global_phase += kPi2;
    }
    // n counts how many of the first two coordinates were reflected. When exactly one was, the
    // third coordinate is reflected as well and the phase gets an extra -pi.
    int n = 0;
    if (cs[0] > kPi4) {
        cs[0] = kPi2 - cs[0];
        k1l = k1l * kIPauliY;
        k2r = kIPauliY * k2r;
        n = 1;
        global_phase -= kPi2;
    }
    if (cs[1] > kPi4) {
        cs[1] = kPi2 - cs[1];
        k1l = k1l * kIPauliX;
        k2r = kIPauliX * k2r;
        n += 1;
        global_phase += kPi2;
        if (n == 1) global_phase -= kPi;
    }
    if (cs[2] > kPi2) {
        cs[2] -= k3Pi2;
        k1l = k1l * kIPauliZ;
        k1r = k1r * kIPauliZ;
        global_phase += kPi2;
        if (n == 1) global_phase -= kPi;
    }
    if (n == 1) {
        cs[2] = kPi2 - cs[2];
        k1l = k1l * kIPauliZ;
        k2r = kIPauliZ * k2r;
        global_phase += kPi2;
    }
    if (cs[2] > kPi4) {
        cs[2] -= kPi2;
        k1l = k1l * kIPauliZ;
        k1r = k1r * kIPauliZ;
        global_phase -= kPi2;
    }
    // After the reordering, cs[1] holds the largest folded value and cs[0] the middle one, hence
    // the swap into a and b.
    a = cs[1];
    b = cs[0];
    c = cs[2];
    k1_left = k1l;
    k1_right = k1r;
    k2_left = k2l;
    k2_right = k2r;
    flipped = false;

    // These are the coordinates before snapping; the phase correction below measures how far
    // specialize moved them.
    const double a0 = a, b0 = b, c0 = c;
    specialize();

    // Best phase for the coordinate change of the snap (zero without one).
    const double da = flipped ? (kPi2 - a0) - a : a0 - a;
    const double db = b0 - b;
    const double dc = flipped ? (-c0) - c : c0 - c;
    global_phase += std::atan2(4.0 * std::sin(da) * std::sin(db) * std::sin(dc),
                               4.0 * std::cos(da) * std::cos(db) * std::cos(dc));
}

void TwoQubitWeylDecomposition::specialize() {
    // The first family that matches wins, so the more special families are tested first.
    if (within_fidelity(0.0, 0.0, 0.0)) {
        specialize_identity();
    } else if (within_fidelity(kPi4, kPi4, kPi4) || within_fidelity(kPi4, kPi4, -kPi4)) {
        specialize_swap();
    } else if (const double p = partial_swap_coordinate(a, b, c); within_fidelity(p, p, p)) {
        specialize_partial_swap();
    } else if (const double q = partial_swap_coordinate(a, b, -c); within_fidelity(q, q, -q)) {
        specialize_partial_swap_flipped();
    } else if (within_fidelity(a, 0.0, 0.0)) {
        specialize_controlled();
    } else if (within_fidelity(kPi4, kPi4, c)) {
        specialize_mirror_controlled();
    } else if (within_fidelity((a + b) * 0.5, (a + b) * 0.5, c)) {
        specialize_aab();
    } else if (within_fidelity(a, (b + c) * 0.5, (b + c) * 0.5)) {
        specialize_abb();
    } else if (within_fidelity(a, (b - c) * 0.5, (c - b) * 0.5)) {
        specialize_ab_minus_b();
    }
}

bool TwoQubitWeylDecomposition::within_fidelity(double x, double y, double z) const {
    const double da = a - x, db = b - y, dc = c - z;
    const cd tr(4.0 * std::cos(da) * std::cos(db) * std::cos(dc),
                4.0 * std::sin(da) * std::sin(db) * std::sin(dc));
    // An exact match gives tr = 4 and a fidelity of (16 + 4) / 20 = 1. The threshold admits a loss
    // of up to 1e-9.
    return (std::norm(tr) + 4.0) / 20.0 >= 0.999999999;
}

double TwoQubitWeylDecomposition::partial_swap_coordinate(double x, double y, double z) {
    // For equal inputs the correction term vanishes: (0.3, 0.3, 0.3) returns 0.3.
    const double m = (x + y + z) / 3.0;
    return m + (x - m) * (y - m) * (z - m) *
                   ((y - z) * (y - z) * (z - x) * (z - x) + (x - y) * (x - y) + 6.0) / 18.0;
}

}  // namespace Tavro3
