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

// The targets, controls and unitary of a gate (CNOT and CZ: the first target
// controls the second), dagger applied.
struct GateParts {
    Tavro3::QubitVector targets, controls;
    Mat u;
};

inline GateParts gate_parts(const Tavro3::QGate& g) {
    using Tavro3::GateType;
    GateParts parts{g.target_qubits(), g.control_qubits(), Mat()};
    if (g.gate_type() == GateType::CNOT || g.gate_type() == GateType::CZ) {
        parts.controls.push_back(parts.targets.at(0));
        parts.targets = {parts.targets.at(1)};
        parts.u = g.gate_type() == GateType::CNOT ? ref::pauli_x() : ref::pauli_z();
    } else {
        parts.u = one_qubit_matrix(g);
    }
    if (g.is_dagger()) parts.u = parts.u.adjoint().eval();
    return parts;
}

// Full operator of a gate on n qubits.
inline Mat gate_operator(std::size_t n, const Tavro3::QGate& g) {
    const GateParts parts = gate_parts(g);
    return ref::embed_controlled(n, parts.targets, parts.controls, parts.u);
}

// The state the circuit prepares from |0...0> on n qubits, gate by gate on the
// vector (no 2^n x 2^n operators).
inline Vec circuit_state(std::size_t n, const Tavro3::QCircuit& circuit) {
    Vec psi = Vec::Zero(std::size_t(1) << n);
    psi[0] = 1.0;
    for (const auto& g : circuit.expanded_gates()) {
        const GateParts parts = gate_parts(g);
        psi = ref::apply_controlled_on_qubits(n, parts.targets, parts.controls, parts.u, psi);
    }
    return psi;
}

// The Pauli matrix of a letter (values beyond Y act as Z).
inline Mat letter_matrix(Tavro3::PauliLetter letter) {
    switch (letter) {
        case Tavro3::PauliLetter::X: return ref::pauli_x();
        case Tavro3::PauliLetter::Y: return ref::pauli_y();
        default: return ref::pauli_z();
    }
}

// <psi|H|psi> with the real parts of the coefficients, every term applied to
// psi letter by letter.
inline double operator_expectation(std::size_t n, const Vec& psi, const Tavro3::PauliOperator& op) {
    double sum = 0.0;
    for (const auto& [key, term] : op.terms()) {
        Vec t = psi;
        for (const auto& [q, letter] : term.letters())
            if (letter != Tavro3::PauliLetter::I)
                t = ref::apply_on_qubits(n, {q}, letter_matrix(letter), t);
        sum += term.coef().real() * psi.dot(t).real();
    }
    return sum;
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
