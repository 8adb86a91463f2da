// The common gate builder and the named gate factories.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <complex>
#include <exception>
#include <stdexcept>
#include <string>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace Tavro3 {
namespace {

double arg(const std::complex<double>& z) { return std::atan2(z.imag(), z.real()); }
double magnitude(const std::complex<double>& z) { return std::hypot(z.real(), z.imag()); }

// Square and unitary to within `precision` by the linear-algebra library's test:
// every column of squared norm n with |n - 1| <= precision * min(n, 1), every pair
// of distinct columns with an inner product of magnitude at most `precision`.
bool is_unitary_within(const MatrixXcd& m, double precision) {
    return m.rows() == m.cols() && m.isUnitary(precision);
}

// "RX on qubit 3: angle 0 is nan; gate angles must be finite numbers." for the
// first angle that is NaN or infinite, or an empty text when all are finite.
std::string non_finite_angle(GateType type, const QubitVector& targets,
                             const std::vector<double>& parameters) {
    const auto bad = std::find_if(parameters.begin(), parameters.end(),
                                  [](double p) { return !std::isfinite(p); });
    if (bad == parameters.end()) return {};
    const auto& names = gate_type_to_name();
    const auto name = names.find(type);
    std::string text = name != names.end() ? name->second
                                           : "gate type " + std::to_string(int(type));
    text += targets.size() == 1 ? " on qubit " : " on qubits ";
    for (std::size_t i = 0; i < targets.size(); ++i)
        text += (i ? ", " : "") + std::to_string(targets[i]);
    text += ": angle " + std::to_string(bad - parameters.begin()) + " is ";
    text += std::isnan(*bad) ? "nan" : (*bad > 0 ? "inf" : "-inf");
    return text + "; gate angles must be finite numbers.";
}

}  // namespace

QGate QGateImplementation::implement(GateType type, QubitVector targets, QubitVector controls,
                                     const std::vector<double>& parameters) const {
    // A NaN or infinite angle gives no matrix: refused here, where the gate is
    // named, rather than as a wrong or non-unitary matrix when it runs.
    const std::string bad_angle = non_finite_angle(type, targets, parameters);
    if (!bad_angle.empty())
        detail::report_from_gate_header<std::invalid_argument>(
            265, "Tavro3::QGateImplementation::implement", bad_angle);
    try {
        for (Qubit t : targets) {
            if (std::find(controls.begin(), controls.end(), t) != controls.end())
                throw std::runtime_error("You have set same control and target qubit " +
                                         std::to_string(t));
        }
        return QGate(type, targets, controls, parameters);
    } catch (const std::exception& e) {
        detail::report_from_gate_header(265, "Tavro3::QGateImplementation::implement", e.what());
    }
}

const QGateImplementation& gate_implementation() {
    static const QGateImplementation instance;
    return instance;
}

QGate H(Qubit qubit) { return gate_implementation().implement(GateType::H, {qubit}, {}, {}); }

QGate T(Qubit qubit) { return gate_implementation().implement(GateType::T, {qubit}, {}, {}); }

QGate P(Qubit qubit, double angle) {
    return gate_implementation().implement(GateType::P, {qubit}, {}, {angle});
}

QGate RX(Qubit qubit, double angle) {
    return gate_implementation().implement(GateType::RX, {qubit}, {}, {angle});
}

QGate U1(Qubit qubit, double angle) {
    return gate_implementation().implement(GateType::U1, {qubit}, {}, {angle});
}

QGate U4(Qubit qubit, const Eigen::Matrix2cd& matrix) {
    const std::complex<double> m00 = matrix(0, 0), m01 = matrix(0, 1);
    const std::complex<double> m10 = matrix(1, 0), m11 = matrix(1, 1);
    const std::complex<double> det = m00 * m11 - m01 * m10;
    const double alpha = arg(det) / 2;
    const double beta = arg(m10) + arg(m11) - arg(det);
    const double gamma = 2 * std::atan2(magnitude(m10), magnitude(m00));
    const double delta = arg(m11) - arg(m10);
    return gate_implementation().implement(GateType::U4, {qubit}, {}, {alpha, beta, gamma, delta});
}

QGate CNOT(Qubit control, Qubit target) {
    return gate_implementation().implement(GateType::CNOT, {control, target}, {}, {});
}

QGate SWAP(Qubit first, Qubit second) {
    return gate_implementation().implement(GateType::SWAP, {first, second}, {}, {});
}

QGate Oracle(const QubitVector& qubits, const MatrixXcd& matrix) {
    if (!is_unitary_within(matrix, 1e-6))
        throw std::invalid_argument("Non-unitary matrix for QOracle-gate.");

    // Each qubit divides the element count by 4; a 2^n x 2^n matrix leaves exactly 1.
    std::int64_t size = static_cast<std::int64_t>(matrix.rows()) * matrix.cols();
    for (std::size_t i = 0; i < qubits.size() && size != 0; ++i) size >>= 2;
    if (size != 1) throw std::runtime_error("Error: QOracle matrix size");

    for (Qubit q : qubits) {
        if (std::count(qubits.begin(), qubits.end(), q) > 1)
            detail::report_from_gate_header<std::invalid_argument>(
                475, "Tavro3::Oracle", "the QOracle qubit_vector has duplicate members");
    }
    return QGate(matrix, qubits);
}

}  // namespace Tavro3
