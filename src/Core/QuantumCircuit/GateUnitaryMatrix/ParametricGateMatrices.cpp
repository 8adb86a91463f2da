/*
 * Builds the 2x2 and 4x4 unitaries of parametric gates from half-angle cosines and sines. Eigen's
 * comma initializer fills each matrix row by row. The controlled forms place a 2x2 gate on the
 * states where the high qubit is 1, through get_controlled_unitary.
 */
#include "Core/QuantumCircuit/GateUnitaryMatrix/ParametricGateMatrices.h"

#include <cmath>
#include <complex>

#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"

namespace Tavro3 {
namespace {

using cd = std::complex<double>;

// a * e^{i phase}, formed from the real cosine and sine.
cd scaled_phase(double a, double phase) { return cd(a * std::cos(phase), a * std::sin(phase)); }

}  // namespace

Eigen::Matrix2cd p_matrix(double theta) {
    Eigen::Matrix2cd m;
    // diag(1, e^{iθ}); for example, θ = π gives diag(1, -1).
    m << 1, 0, 0, scaled_phase(1.0, theta);
    return m;
}

Eigen::Matrix2cd u1_matrix(double theta) { return p_matrix(theta); }

// cos(θ/2) sits on the diagonal and -i·sin(θ/2) off it.
Eigen::Matrix2cd rx_matrix(double theta) {
    const double c = std::cos(theta * 0.5), s = std::sin(theta * 0.5);
    Eigen::Matrix2cd m;
    m << c, cd(0, -s), cd(0, -s), c;
    return m;
}

Eigen::Matrix2cd ry_matrix(double theta) {
    const double c = std::cos(theta * 0.5), s = std::sin(theta * 0.5);
    Eigen::Matrix2cd m;
    m << c, -s, s, c;
    return m;
}

// diag(e^{-iθ/2}, e^{iθ/2}), built from the cosine and sine parts.
Eigen::Matrix2cd rz_matrix(double theta) {
    const double c = std::cos(theta * 0.5), s = std::sin(theta * 0.5);
    Eigen::Matrix2cd m;
    m << cd(c, -s), 0, 0, cd(c, s);
    return m;
}

// The off-diagonal entries are -i·sin(θ/2)·e^{∓iφ}, so φ = 0 gives rx_matrix(θ).
Eigen::Matrix2cd rphi_matrix(double theta, double phi) {
    const double c = std::cos(theta * 0.5), s = std::sin(theta * 0.5);
    Eigen::Matrix2cd m;
    m << c, cd(-s * std::sin(phi), -s * std::cos(phi)),
         cd(s * std::sin(phi), -s * std::cos(phi)), c;
    return m;
}

// [[c, -s·e^{iλ}], [s·e^{iφ}, c·e^{i(φ+λ)}]]; with φ = λ = 0 it equals ry_matrix(θ).
Eigen::Matrix2cd u3_matrix(double theta, double phi, double lambda) {
    const double c = std::cos(theta * 0.5), s = std::sin(theta * 0.5);
    Eigen::Matrix2cd m;
    m << c, scaled_phase(-s, lambda), scaled_phase(s, phi), scaled_phase(c, phi + lambda);
    return m;
}

Eigen::Matrix2cd u2_matrix(double phi, double lambda) {
    return u3_matrix(1.5707963267948966, phi, lambda);
}

// Each entry carries the phase alpha ± beta/2 ± delta/2. With alpha, beta and delta all zero it
// reduces to ry_matrix(gamma).
Eigen::Matrix2cd u4_matrix(double alpha, double beta, double gamma, double delta) {
    const double c = std::cos(gamma * 0.5), s = std::sin(gamma * 0.5);
    const double b = beta * 0.5, d = delta * 0.5;
    Eigen::Matrix2cd m;
    m << scaled_phase(c, (alpha - b) - d), scaled_phase(-s, (alpha - b) + d),
         scaled_phase(s, (b + alpha) - d), scaled_phase(c, (b + alpha) + d);
    return m;
}

Eigen::Matrix4cd cu_matrix(double alpha, double beta, double gamma, double delta) {
    return GateUnitaryMatrixUtils::get_controlled_unitary(u4_matrix(alpha, beta, gamma, delta));
}

Eigen::Matrix4cd cp_matrix(double theta) {
    return GateUnitaryMatrixUtils::get_controlled_unitary(p_matrix(theta));
}

// cos(θ/2) sits on the diagonal and -i·sin(θ/2) on the anti-diagonal, coupling 00 with 11 and 01
// with 10.
Eigen::Matrix4cd rxx_matrix(double theta) {
    const cd c = std::cos(theta * 0.5), mis(0, -std::sin(theta * 0.5));
    Eigen::Matrix4cd m;
    m << c, 0, 0, mis,
         0, c, mis, 0,
         0, mis, c, 0,
         mis, 0, 0, c;
    return m;
}

Eigen::Matrix4cd ryy_matrix(double theta) {
    const cd c = std::cos(theta * 0.5), is(0, std::sin(theta * 0.5));
    Eigen::Matrix4cd m;
    m << c, 0, 0, is,
         0, c, -is, 0,
         0, -is, c, 0,
         is, 0, 0, c;
    return m;
}

Eigen::Matrix4cd rzz_matrix(double theta) {
    // The phase depends on parity: e^{-iθ/2} for 00 and 11, and e^{iθ/2} for 01 and 10.
    const cd plus = std::exp(cd(0, theta * 0.5)), minus = std::exp(cd(0, -theta * 0.5));
    return Eigen::Vector4cd(minus, plus, plus, minus).asDiagonal();
}

Eigen::Matrix4cd rzx_matrix(double theta) {
    const cd c = std::cos(theta * 0.5), is(0, std::sin(theta * 0.5));
    Eigen::Matrix4cd m;
    m << c, 0, -is, 0,
         0, c, 0, is,
         -is, 0, c, 0,
         0, is, 0, c;
    return m;
}

}  // namespace Tavro3
