#pragma once
// Dense reference for the variational tests: a circuit's gates turned into full
// operators with the independent matrices of support/DenseReference.h, and
// Pauli operators as dense matrices.
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Hamiltonian/PauliOperator.h"
#include "support/DenseReference.h"

namespace vtest {

using ref::cd;
using ref::Mat;
using ref::Vec;

// The one-target unitary of a gate kind (controls and dagger not applied).
inline Mat one_qubit_matrix(const Tavro3::QGate& g) {
    using Tavro3::GateType;
    const auto p = g.parameters();
    switch (static_cast<int>(g.gate_type())) {
        case GateType::X: return ref::pauli_x();
        case GateType::Y: return ref::pauli_y();
        case GateType::Z: return ref::pauli_z();
        case GateType::H: return ref::hadamard();
        case GateType::S: return ref::m2(1, 0, 0, cd(0, 1));
        case GateType::T: return ref::m2(1, 0, 0, std::polar(1.0, M_PI / 4));
        case GateType::RX: return ref::pauli_rotation(ref::pauli_x(), p.at(0));
        case GateType::RY: return ref::pauli_rotation(ref::pauli_y(), p.at(0));
        case GateType::RZ: return ref::pauli_rotation(ref::pauli_z(), p.at(0));
        default: throw std::invalid_argument("dense reference: unsupported gate " + g.name());
    }
}

// Full operator of a gate on n qubits.
inline Mat gate_operator(std::size_t n, const Tavro3::QGate& g) {
    using Tavro3::GateType;
    auto targets = g.target_qubits();
    auto controls = g.control_qubits();
    Mat u;
    if (g.gate_type() == GateType::CNOT || g.gate_type() == GateType::CZ) {
        // First target controls the second.
        controls.push_back(targets.at(0));
        targets = {targets.at(1)};
        u = g.gate_type() == GateType::CNOT ? ref::pauli_x() : ref::pauli_z();
    } else {
        u = one_qubit_matrix(g);
    }
    if (g.is_dagger()) u = u.adjoint().eval();
    return ref::embed_controlled(n, targets, controls, u);
}

// The state the circuit prepares from |0...0> on n qubits.
inline Vec circuit_state(std::size_t n, const Tavro3::QCircuit& circuit) {
    Vec psi = Vec::Zero(std::size_t(1) << n);
    psi[0] = 1.0;
    for (const auto& g : circuit.expanded_gates()) psi = gate_operator(n, g) * psi;
    return psi;
}

// Dense matrix of the operator with the real parts of its coefficients (the
// observable whose expectation the system returns).
inline Mat pauli_operator_matrix(std::size_t n, const Tavro3::PauliOperator& op) {
    const std::size_t dim = std::size_t(1) << n;
    Mat h = Mat::Zero(dim, dim);
    for (const auto& [key, term] : op.terms()) {
        Mat t = ref::identity(dim);
        for (const auto& [q, letter] : term.letters()) {
            Mat p;
            switch (letter) {
                case Tavro3::PauliLetter::I: continue;
                case Tavro3::PauliLetter::X: p = ref::pauli_x(); break;
                case Tavro3::PauliLetter::Y: p = ref::pauli_y(); break;
                default: p = ref::pauli_z(); break;
            }
            t = ref::embed(n, {q}, p) * t;
        }
        h += term.coef().real() * t;
    }
    return h;
}

inline double expectation(const Vec& psi, const Mat& h) { return (psi.adjoint() * h * psi)(0, 0).real(); }

}  // namespace vtest
