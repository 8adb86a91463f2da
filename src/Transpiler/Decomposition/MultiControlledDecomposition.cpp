// Multi-controlled SU(2), one-qubit unitary, phase and X gates as one- and
// two-qubit gates.
#include "Transpiler/Decomposition/MultiControlledDecomposition.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

#include "Variational/VariationalGateFactories.h"
#include "Transpiler/Angles.h"

namespace Tavro3 {

using namespace angle;

namespace {

using cd = std::complex<double>;

void append_gates(std::vector<QGate>& out, const std::vector<QGate>& gates) {
    out.insert(out.end(), gates.begin(), gates.end());
}

// The inverse of a list built for the undaggered gate.
void apply_dagger_rule(const QGate& gate, std::vector<QGate>& gates) {
    if (!gate.is_dagger()) return;
    // Daggering each gate is not enough: the inverse of a product A B is B-dagger A-dagger, so the
    // list is also reversed after every gate has been daggered.
    for (auto& g : gates) g.dagger_in_place();
    std::reverse(gates.begin(), gates.end());
}

// The one-qubit gate S of the SU(2) construction for a general matrix with a
// real diagonal, and whether the target is wrapped in H gates.
QGate su2_general_factor(const QGate& gate, Qubit target, bool& wrap) {
    const Eigen::MatrixXcd m = gate.matrix(false);
    // Only a 2x2 matrix whose determinant is within 1e-10 of 1 is accepted; anything else throws
    // before any diagonal is examined.
    if (m.rows() != 2 || m.cols() != 2 || std::abs(m.determinant() - cd(1.0)) > 1e-10)
        throw std::runtime_error("Unitary must have determinant 1.");
    const bool main_real = std::abs(m(0, 0).imag()) < 1e-10 && std::abs(m(1, 1).imag()) < 1e-10;
    const bool secondary_real = std::abs(m(0, 1).imag()) < 1e-10 && std::abs(m(1, 0).imag()) < 1e-10;
    if (!main_real && !secondary_real) throw std::runtime_error("Matrix must have one real diagonal.");
    cd x, z;
    // With a real off-diagonal, x and z come straight from column 1. Otherwise the imaginary part
    // of m(0,1) is moved onto z, and the target is later conjugated by H.
    if (secondary_real) {
        x = m(0, 1);
        z = m(1, 1);
        wrap = false;
    } else {
        x = -m(0, 1).real();
        z = m(1, 1) - cd(0.0, m(0, 1).imag());
        wrap = true;
    }
    Eigen::Matrix2cd s;
    // At z = -1, r + 1 vanishes and the denominator d below would be zero, so a fixed diagonal S
    // is used instead.
    if (std::abs(z + 1.0) < 1e-10) {
        s << 1.0, 0.0, 0.0, cd(0.0, 1.0);
    } else {
        const double r = z.real();
        const double root = std::sqrt((r + 1.0) / 2.0);
        const double d = 2.0 * std::sqrt((r + 1.0) * (root + 1.0));
        const cd alpha = std::sqrt((root + 1.0) / 2.0) + cd(0.0, z.imag() / d);
        const cd beta = x / d;
        // S keeps the SU(2) form [[alpha, -conj beta], [beta, conj alpha]]. Example: z = 1 and x =
        // 0 give root = 1, d = 4, alpha = 1 and beta = 0, so S is the identity.
        s << alpha, -std::conj(beta), beta, std::conj(alpha);
    }
    return U4(target, s);
}

// Refuses a target among the controls and a control listed twice: the
// networks would then act on one qubit as two.
void check_distinct_qubits(const QubitVector& controls, Qubit target) {
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if (controls[i] == target)
            throw std::invalid_argument("multi-controlled gate: the target qubit " +
                                        std::to_string(target) + " is also a control.");
        // Each control is compared with every earlier one, so the cost grows with the square of
        // the control count.
        for (std::size_t j = 0; j < i; ++j)
            if (controls[j] == controls[i])
                throw std::invalid_argument("multi-controlled gate: the control qubit " +
                                            std::to_string(controls[i]) + " is listed twice.");
    }
}

}  // namespace

std::vector<QGate> decompose_multi_controlled_su2(const QGate& gate, std::size_t n,
                                                  const QubitVector& controls, Qubit target) {
    // With fewer than two controls the gate is handed back unchanged.
    if (n < 2) return {gate};
    bool wrap = false;
    QGate s;
    switch (gate.gate_type()) {
        case GateType::RY:
            s = RY(target, -gate.parameters().at(0) / 4);
            break;
        case GateType::RZ:
            s = RZ(target, -gate.parameters().at(0) / 4);
            break;
        case GateType::RX:
            // RX is built as RZ conjugated by H, since H RZ(a) H = RX(a). Setting wrap puts those
            // H gates at both ends of the network.
            s = RZ(target, -gate.parameters().at(0) / 4);
            wrap = true;
            break;
        default:
            s = su2_general_factor(gate, target, wrap);
            break;
    }
    // Only the first n controls are used, and a list shorter than n throws.
    if (controls.size() < n) throw std::runtime_error("Decompose error!!!!!!!!");

    // Two ladders on halves of the controls, each borrowing qubits of the other half.
    const std::size_t k1 = (n + 1) / 2, k2 = n / 2;
    const auto c = controls.begin();
    const QubitVector first(c, c + k1), second(c + k1, c + n);
    const QubitVector ancillas1 = k1 > 2 ? QubitVector(c + k1, c + 2 * k1 - 2) : QubitVector{};
    const QubitVector ancillas2 = k2 > 2 ? QubitVector(c + k1 - k2 + 2, c + k1) : QubitVector{};
    const QCircuit l1 = multi_controlled_x_circuit(k1, first, ancillas1, target);
    const QCircuit l2 = multi_controlled_x_circuit(k2, second, ancillas2, target);

    QCircuit circuit;
    // The H wrap surrounds all eight blocks, so for RX every S factor acts between the same pair
    // of H gates.
    if (wrap) circuit.append(H(target));
    circuit.append(l1).append(s).append(l2.dagger()).append(s.dagger());
    circuit.append(l1).append(s).append(l2).append(s.dagger());
    if (wrap) circuit.append(H(target));
    return circuit.expanded_gates();
}

std::vector<QGate> decompose_multi_controlled_phase(const QGate& gate, const QubitVector& controls,
                                                    Qubit target) {
    const double a = gate.parameters().at(0);
    const std::size_t n = controls.size();
    std::vector<QGate> out;
    // C^m P(t) on q = C^m RZ(t) on q times C^(m-1) P(t/2) on the last control.
    QubitVector rest(controls);
    Qubit q = target;
    double angle = a;
    // Example with n = 2, controls {c0, c1}, target t. Step 0 emits a doubly controlled RZ(a) on t
    // and moves q to c1. Step 1 emits RZ(a/2) on c1 controlled by c0 and moves q to c0. Finally
    // P(a/4) lands on c0.
    for (std::size_t i = 0; i < n; ++i, angle /= 2) {
        if (i + 1 < n) {
            append_gates(out, decompose_multi_controlled_su2(RZ(q, angle).control(rest), rest.size(),
                                                             rest, q));
            q = rest.back();
            rest.pop_back();
        } else {
            out.push_back(RZ(q, angle).control(rest[0]));
            q = rest[0];
        }
    }
    // With no controls the loop is skipped, and this is P(a) on the target itself.
    out.push_back(P(q, a / std::pow(2.0, static_cast<double>(n))));
    apply_dagger_rule(gate, out);
    return out;
}

std::vector<QGate> decompose_multi_controlled_unitary(const QGate& gate, const QubitVector& controls,
                                                      Qubit target) {
    check_distinct_qubits(controls, target);
    const Eigen::MatrixXcd m = gate.matrix_expanded();
    // A NaN would fail every "angle is not zero" test below and leave an empty
    // list, which stands for the identity.
    if (m.rows() != 2 || m.cols() != 2 || !m.allFinite())
        throw std::invalid_argument(
            "decompose_multi_controlled_unitary: the gate's matrix must be a finite 2 x 2 "
            "matrix.");
    const cd det = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
    // M = e^{i ph} RZ(phi) RY(theta) RZ(lam).
    const double ph = std::arg(det) / 2;
    const double theta = 2 * std::atan2(std::abs(m(1, 0)), std::abs(m(0, 0)));
    const double phi = std::arg(m(1, 1)) + std::arg(m(1, 0)) - std::arg(det);
    const double lam = std::arg(m(1, 1)) - std::arg(m(1, 0));
    const std::size_t n = controls.size();

    std::vector<QGate> out;
    // RZ(lam) comes first in the list because it is the rightmost factor of M and so acts first.
    // Each rotation is skipped when its angle is within 1e-8 of zero.
    if (std::abs(lam) > 1e-8)
        append_gates(out, decompose_multi_controlled_su2(RZ(target, lam).control(controls), n,
                                                         controls, target));
    if (std::abs(theta) > 1e-8)
        append_gates(out, decompose_multi_controlled_su2(RY(target, theta).control(controls), n,
                                                         controls, target));
    if (std::abs(phi) > 1e-8)
        append_gates(out, decompose_multi_controlled_su2(RZ(target, phi).control(controls), n,
                                                         controls, target));
    // The phase networks go to the front, with P's gates ahead of RZ's. A controlled multiple of
    // the identity commutes with rotations sharing its controls, so this placement leaves the
    // product unchanged.
    if (std::abs(ph) > 1e-8) {
        // P(2 ph) RZ(-2 ph) = e^{i ph} I.
        const std::vector<QGate> x = decompose_multi_controlled_su2(
            RZ(target, -2 * ph).control(controls), n, controls, target);
        const std::vector<QGate> y =
            decompose_multi_controlled_phase(P(target, 2 * ph).control(controls), controls, target);
        out.insert(out.begin(), x.begin(), x.end());
        out.insert(out.begin(), y.begin(), y.end());
    }
    apply_dagger_rule(gate, out);
    return out;
}

std::vector<QGate> decompose_multi_controlled_x(const QGate& gate, const QubitVector& controls,
                                                Qubit target) {
    check_distinct_qubits(controls, target);
    const std::size_t n = controls.size();
    std::vector<QGate> out;
    // Two and three controls use fixed networks; every other count, including zero and one, takes
    // the phase route below.
    if (n == 2) {
        out = TOFFOLI_NETWORK(controls[0], controls[1], target);
    } else if (n == 3) {
        out = three_controlled_x_circuit({controls[0], controls[1], controls[2], target})
                  .expanded_gates();
    } else {
        // H P(pi) H = H Z H = X on the target, so a multi-controlled P(pi) between H gates gives
        // the multi-controlled X.
        out.push_back(H(target));
        append_gates(out, decompose_multi_controlled_phase(P(0, kPi).control(controls), controls,
                                                           target));
        out.push_back(H(target));
    }
    apply_dagger_rule(gate, out);
    return out;
}

}  // namespace Tavro3
