#pragma once
// Derivative terms of variational rotations.
//
// A DerivativeTerm is a complex coefficient times the product of the gates of
// a template; the terms of a gate sum to the derivative of its unitary with
// respect to its first angle. The same derivative is also given in Pauli form,
// dU/dtheta = sum_k c_k P_k U with P_k a product of Pauli matrices, which the
// adjoint differentiator evaluates on a state vector without simulating gates.
#include <complex>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Variational/OrmelTemplate.h"
#include "Variational/VariationalQuantumGate.h"

namespace Tavro3 {

struct DerivativeTerm {
    std::complex<double> coefficient;
    OrmelTemplate circuit;
};

struct PauliDerivativeTerm {
    std::complex<double> coefficient;
    // (qubit, X, Y or Z), each qubit once.
    std::vector<std::pair<Qubit, GateType>> paulis;
};

// The Pauli form of a variational gate's derivative: empty for a gate without
// a parameter list. Refuses what VariationalQuantumGate::gradient_terms refuses:
// an unsupported gate type, a rotation of type 16 to 18 with control qubits, a
// controlled rotation (48 to 50) with more than one control, and (with
// std::bad_variant_access) a first angle that is a number.
std::vector<PauliDerivativeTerm> pauli_derivative_terms(const VariationalQuantumGate& gate);

}  // namespace Tavro3
