// Multi-controlled 2x2 unitaries without ancillas, from singly controlled RX
// rotations and singly controlled roots of the unitary.
//
// With n qubits, the RX(pi) prefix ladder flips L[1..n-2] in turn under their
// prefixes; the root ladder conjugated by it, together with the root
// controlled by L[0], adds up to M exactly when every control is 1 and to the
// identity otherwise (RX(pi) and its inverse bring their phases back out).
#include <cmath>
#include <complex>
#include <stdexcept>

#include <Eigen/Eigenvalues>

#include "Transpiler/Decomposition/ControlledGateDecomposition.h"
#include "Transpiler/Angles.h"

namespace Tavro3 {

using namespace angle;

namespace {

QCircuit finished(QCircuit circuit, bool dagger) {
    if (dagger) circuit.dagger_in_place();
    return circuit;
}

void require_qubits(const QubitVector& qubits) {
    if (qubits.empty()) throw std::runtime_error("multi-controlled gate needs at least one qubit");
}

}  // namespace

QGate controlled_root_gate(Qubit target, Qubit control, const Eigen::Matrix2cd& m, double d) {
    // M = U T U^H with U unitary; for a unitary M, T is diagonal. Unlike the
    // eigenvectors of a general eigen-solver, U stays unitary for (nearly)
    // equal eigenvalues.
    Eigen::ComplexSchur<Eigen::Matrix2cd> schur(m, true);
    const Eigen::Matrix2cd& u = schur.matrixU();
    Eigen::Vector2cd roots;
    for (int i = 0; i < 2; ++i) roots(i) = std::pow(schur.matrixT()(i, i), 1.0 / d);
    const Eigen::Matrix2cd root = u * roots.asDiagonal() * u.adjoint();
    return U4(target, root).control(control);
}

QCircuit rx_pi_prefix_ladder(const QubitVector& qubits, bool dagger) {
    QCircuit result;
    for (std::size_t i = 0; i + 2 < qubits.size(); ++i)
        result.append(mc_rx_pi_circuit(QubitVector(qubits.begin(), qubits.begin() + i + 2)));
    return finished(std::move(result), dagger);
}

QCircuit crx_fraction_ladder(const QubitVector& qubits, bool dagger) {
    QCircuit result;
    const std::size_t n = qubits.size();
    for (std::size_t i = 1; i + 1 < n; ++i)
        result.append(RX(qubits[n - 1], kPi / std::pow(2.0, double(n - 1 - i))).control(qubits[i]));
    return finished(std::move(result), dagger);
}

QCircuit croot_fraction_ladder(const QubitVector& qubits, const Eigen::Matrix2cd& m, bool dagger) {
    QCircuit result;
    const std::size_t n = qubits.size();
    for (std::size_t i = 1; i + 1 < n; ++i)
        result.append(controlled_root_gate(qubits[n - 1], qubits[i], m, std::pow(2.0, double(n - 1 - i))));
    return finished(std::move(result), dagger);
}

QCircuit mc_unitary_circuit(const QubitVector& qubits, const Eigen::Matrix2cd& m, bool dagger) {
    require_qubits(qubits);
    const std::size_t n = qubits.size();
    QCircuit result;
    if (n == 1) {
        result.append(U4(qubits[0], m));
        return finished(std::move(result), dagger);
    }
    result.append(rx_pi_prefix_ladder(qubits, true));
    result.append(croot_fraction_ladder(qubits, m, true));
    result.append(rx_pi_prefix_ladder(qubits, false));
    result.append(controlled_root_gate(qubits[n - 1], qubits[0], m, std::pow(2.0, double(n - 2))));
    result.append(croot_fraction_ladder(qubits, m, false));
    return finished(std::move(result), dagger);
}

QCircuit mc_rx_pi_circuit(const QubitVector& qubits) {
    require_qubits(qubits);
    const std::size_t n = qubits.size();
    QCircuit result;
    if (n == 1) {
        result.append(RX(qubits[0], kPi));
        return result;
    }
    result.append(rx_pi_prefix_ladder(qubits, true));
    result.append(crx_fraction_ladder(qubits, true));
    result.append(rx_pi_prefix_ladder(qubits, false));
    result.append(RX(qubits[n - 1], kPi / std::pow(2.0, double(n - 2))).control(qubits[0]));
    result.append(crx_fraction_ladder(qubits, false));
    return result;
}

}  // namespace Tavro3
