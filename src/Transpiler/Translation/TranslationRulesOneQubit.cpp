// Translation rules of one-qubit gate kinds: textbook identities, several with
// cases for special angles (tolerance 1e-6 on the reduced angle).
#include <cmath>
#include <complex>

#include "Transpiler/Translation/TranslationRules.h"
#include "Transpiler/Angles.h"

namespace Tavro3 {

using namespace angle;

namespace translation {

namespace {

// Rewrites one-qubit gates as short sequences of RZ, RX, RY, X1, U1, U2, U3, U4 or RPHI gates,
// each built through make_gate on the source gate's first qubit. Several rules first bring the
// angle into [0, 2π) with reduce_angle, then give a shorter sequence when it lies within kTol of
// 0, π/2, π or 3π/2, and otherwise a general sequence. u3_from_matrix rebuilds U3 angles from a
// gate's 2x2 matrix.
constexpr double kTol = 1e-6;

// Plain absolute difference with no wrap-around, so a reduced angle just below 2π does not count
// as near 0.
bool near(double a, double b) { return std::fabs(a - b) < kTol; }

// at() throws std::out_of_range when the gate has no qubit or too few parameters.
Qubit first(const QGate& g) { return g.qubits().at(0); }
double param(const QGate& g, std::size_t i) { return g.parameters().at(i); }

QGate rz(Qubit q, double t) { return make_gate(GateType::RZ, {q}, {t}); }
QGate rx(Qubit q, double t) { return make_gate(GateType::RX, {q}, {t}); }
QGate ry(Qubit q, double t) { return make_gate(GateType::RY, {q}, {t}); }
QGate x1(Qubit q) { return make_gate(GateType::X1, {q}); }
QGate u1(Qubit q, double t) { return make_gate(GateType::U1, {q}, {t}); }
QGate u3(Qubit q, double t, double p, double l) { return make_gate(GateType::U3, {q}, {t, p, l}); }
QGate rphi(Qubit q, double t, double p) { return make_gate(GateType::RPHI, {q}, {t, p}); }

}  // namespace

// std::fmod keeps the sign of x, so a negative remainder is shifted up once: -π/2 gives 3π/2, and
// 5π gives π.
double reduce_angle(double x) {
    double r = std::fmod(x, kTwoPi);
    if (r < 0) r += kTwoPi;
    return r;
}

// The gate is implemented with an empty control list.
QGate make_gate(GateType type, const QubitVector& targets, const std::vector<double>& parameters) {
    return gate_implementation().implement(type, targets, {}, parameters);
}

// Scaling by d^(-1/2) gives v determinant 1 and drops the global phase. θ comes from the
// magnitudes of column 0, and φ and λ from the sum and difference of the phases of v(1,1) and
// v(1,0). For the identity, d = 1 and θ = 2·atan2(0, 1) = 0, and both phases are arg(0) = 0, so
// the result is U3(0, 0, 0).
QGate u3_from_matrix(Qubit q, const Eigen::Matrix2cd& m) {
    const std::complex<double> d = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
    const Eigen::Matrix2cd v = std::pow(d, -0.5) * m;
    const double theta = 2.0 * std::atan2(std::abs(v(1, 0)), std::abs(v(0, 0)));
    const double phi = std::arg(v(1, 1)) + std::arg(v(1, 0));
    const double lambda = std::arg(v(1, 1)) - std::arg(v(1, 0));
    return u3(q, theta, phi, lambda);
}

// The angles are reduced before the ±π/2 shifts, so an RZ angle may leave [0, 2π): λ = 0 gives
// RZ(-π/2).
Gates u3_to_rz_rx(const QGate& g) {
    const Qubit q = first(g);
    return {rz(q, reduce_angle(param(g, 2)) - kPi2), rx(q, reduce_angle(param(g, 0))),
            rz(q, reduce_angle(param(g, 1)) + kPi2)};
}

// Qubits come from target_qubits() here. For θ = π/2 + 1e-7, the π/2 case applies, with one X1
// between two RZ gates.
Gates u3_to_rz_x1(const QGate& g) {
    const Qubit q = g.target_qubits().at(0);
    const double t = reduce_angle(param(g, 0)), p = reduce_angle(param(g, 1)), l = reduce_angle(param(g, 2));
    if (near(t, 0.0)) return {rz(q, l + p)};
    if (near(t, kPi2)) return {rz(q, l - kPi2), x1(q), rz(q, p + kPi2)};
    if (near(t, kPi)) return {rz(q, l), x1(q), x1(q), rz(q, p + kPi)};
    return {rz(q, l), x1(q), rz(q, t + kPi), x1(q), rz(q, p + kPi)};
}

// The U4 parameter order is (0, φ, θ, λ); u4_to_u3 reads them back at indices 2, 1, 3.
Gates u3_to_u4(const QGate& g) {
    return {make_gate(GateType::U4, {first(g)}, {0.0, param(g, 1), param(g, 0), param(g, 2)})};
}

Gates h_to_rz_x1(const QGate& g) {
    const Qubit q = first(g);
    return {rz(q, kPi2), x1(q), rz(q, kPi2)};
}

Gates s_to_rz(const QGate& g) { return {rz(first(g), kPi2)}; }
Gates t_to_rz(const QGate& g) { return {rz(first(g), kPi4)}; }
Gates p_to_rz(const QGate& g) { return {rz(first(g), param(g, 0))}; }
// Two X1 in a row stand for X, as in the π case of rx_to_rz_x1.
Gates x_to_x1(const QGate& g) { return {x1(first(g)), x1(first(g))}; }

Gates y_to_rz_x1(const QGate& g) {
    const Qubit q = first(g);
    return {rz(q, -kPi), x1(q), x1(q)};
}

Gates z_to_rz(const QGate& g) { return {rz(first(g), -kPi)}; }
Gates i_to_u1(const QGate& g) { return {u1(first(g), 0.0)}; }

// Follows u3_to_rz_x1 with RPHI(π/2, 0) in place of X1, plus a 3π/2 case; the π case needs one
// RPHI(π, 0).
Gates u3_to_rphi_rz(const QGate& g) {
    const Qubit q = first(g);
    const double t = reduce_angle(param(g, 0)), p = reduce_angle(param(g, 1)), l = reduce_angle(param(g, 2));
    if (near(t, 0.0)) return {rz(q, l + p)};
    if (near(t, kPi2)) return {rz(q, l - kPi2), rphi(q, kPi2, 0.0), rz(q, p + kPi2)};
    if (near(t, kPi)) return {rz(q, l), rphi(q, kPi, 0.0), rz(q, p + kPi)};
    if (near(t, k3Pi2)) return {rz(q, l + kPi2), rphi(q, kPi2, 0.0), rz(q, p - kPi2)};
    return {rz(q, l), rphi(q, kPi2, 0.0), rz(q, t + kPi), rphi(q, kPi2, 0.0), rz(q, p + kPi)};
}

Gates y1_to_rz_x1(const QGate& g) {
    const Qubit q = first(g);
    return {rz(q, -kPi2), x1(q), rz(q, kPi2)};
}

// An angle near 0 gives an empty sequence, so the gate disappears. An angle of -π/2 reduces to
// 3π/2 and takes the fourth case.
Gates rx_to_rz_x1(const QGate& g) {
    const Qubit q = first(g);
    const double d = reduce_angle(param(g, 0));
    if (near(d, 0.0)) return {};
    if (near(d, kPi2)) return {x1(q)};
    if (near(d, kPi)) return {x1(q), x1(q)};
    if (near(d, k3Pi2)) return {rz(q, -kPi), x1(q), rz(q, -kPi)};
    return {rz(q, kPi2), x1(q), rz(q, d + kPi), x1(q), rz(q, k5Pi2)};
}

// The general case needs only two X1, with RZ(π - d) between them.
Gates ry_to_rz_x1(const QGate& g) {
    const Qubit q = first(g);
    const double d = reduce_angle(param(g, 0));
    if (near(d, 0.0)) return {};
    if (near(d, kPi2)) return {rz(q, -kPi2), x1(q), rz(q, kPi2)};
    if (near(d, kPi)) return {rz(q, -kPi), x1(q), x1(q)};
    if (near(d, k3Pi2)) return {rz(q, kPi2), x1(q), rz(q, -kPi2)};
    return {rz(q, -kPi), x1(q), rz(q, kPi - d), x1(q)};
}

// The rule works from the gate's matrix(false), so any RPHI parameters pass through
// u3_from_matrix.
Gates rphi_to_u3(const QGate& g) { return {u3_from_matrix(first(g), g.matrix(false))}; }
Gates rz_to_u1(const QGate& g) { return {u1(first(g), param(g, 0))}; }
Gates z_to_u1(const QGate& g) { return {u1(first(g), kPi)}; }
Gates t_to_u1(const QGate& g) { return {u1(first(g), kPi4)}; }
Gates s_to_u1(const QGate& g) { return {u1(first(g), kPi2)}; }
Gates u1_to_u3(const QGate& g) { return {u3(first(g), 0.0, 0.0, param(g, 0))}; }
Gates u2_to_u3(const QGate& g) { return {u3(first(g), kPi2, param(g, 0), param(g, 1))}; }
// This reverses u3_to_u4's order: θ is parameter 2, φ is 1 and λ is 3.
Gates u4_to_u3(const QGate& g) { return {u3(first(g), param(g, 2), param(g, 1), param(g, 3))}; }
Gates y_to_u3(const QGate& g) { return {u3(first(g), kPi, kPi2, kPi2)}; }
Gates ry_to_u3(const QGate& g) { return {u3(first(g), param(g, 0), 0.0, 0.0)}; }
Gates x_to_u3(const QGate& g) { return {u3(first(g), kPi, 0.0, kPi)}; }
// RX(θ) is written as U3(θ, -π/2, π/2).
Gates rx_to_u3(const QGate& g) { return {u3(first(g), param(g, 0), -kPi2, kPi2)}; }
Gates h_to_u2(const QGate& g) { return {make_gate(GateType::U2, {first(g)}, {0.0, kPi})}; }
Gates x_to_rx(const QGate& g) { return {rx(first(g), kPi)}; }
Gates x1_to_rx(const QGate& g) { return {rx(first(g), kPi2)}; }
Gates y_to_ry(const QGate& g) { return {ry(first(g), kPi)}; }

Gates h_to_rx_ry(const QGate& g) {
    const Qubit q = first(g);
    return {ry(q, kPi2), rx(q, kPi)};
}

}  // namespace translation
}  // namespace Tavro3
