#pragma once
// Synthesis of any two-qubit unitary over CZ: at most three CZ gates and U4
// one-qubit gates.
//
// Usage:
//   const TwoQubitBasisDecomposer& d = shared_basis_decomposer();
//   QCircuit c = d.decompose(u, {q0, q1});
//
// Index bit 0 of u belongs to qubits[0], bit 1 to qubits[1]. The product of the
// returned gates (in time order) equals u up to a global phase: exactly (to
// double precision) whenever the chosen CZ count reaches expected fidelity 1,
// always the case for three CZ; inputs snapped onto a special family by the
// Weyl decomposition are met within its fidelity bound (0.999999999). Layer
// factors equal to the identity up to a phase are left out (with their phase).
// Inputs of Weyl coordinate c = 0 need at most two CZ, locally equivalent to
// CZ one, and tensor products none.
//
// The decomposer is immutable after construction; any number of threads may
// call decompose on one instance at once.
#include <array>
#include <complex>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Transpiler/Decomposition/TwoQubitWeylDecomposition.h"

namespace Tavro3 {

// diag(e^{-it/2}, e^{it/2}).
Eigen::Matrix2cd rz_factor(double t);

class TwoQubitBasisDecomposer {
public:
    // One-qubit layers in time order: entry 2k acts on the first qubit (index
    // bit 0), entry 2k + 1 on the second; CZ number k + 1 follows layer k.
    using Layers = std::vector<Eigen::Matrix2cd>;

    // Weyl-decomposes CZ and derives the fixed layer factors from it.
    TwoQubitBasisDecomposer();

    // The circuit of U4 and CZ gates for the 4x4 unitary `target` on
    // qubits[0] (bit 0) and qubits[1] (bit 1). Throws std::invalid_argument
    // "Expected a 4x4 matrix for target." for another size and
    // "Expected two distinct qubits for the target." unless qubits holds at
    // least two entries of which the first two differ; passes on the errors of
    // the Weyl decomposition ("Eigen decomposition failed!" for a target that
    // is not unitary). A target unitary only to within 1e-6 is first replaced
    // by its closest unitary.
    QCircuit decompose(const Eigen::MatrixXcd& target, const QubitVector& qubits) const;

    // For n = 0..3 CZ, the trace whose modulus gives the expected fidelity
    // (|t|^2 + 4) / 20 of the best circuit with n CZ.
    std::array<std::complex<double>, 4> basis_traces(const TwoQubitWeylDecomposition& t) const;
    Layers cz_layers_0(const TwoQubitWeylDecomposition& t) const;
    Layers cz_layers_1(const TwoQubitWeylDecomposition& t) const;
    Layers cz_layers_2(const TwoQubitWeylDecomposition& t) const;
    Layers cz_layers_3(const TwoQubitWeylDecomposition& t) const;

    const TwoQubitWeylDecomposition& basis() const { return cz_weyl; }

private:
    void compute_fixed_factors();

    TwoQubitWeylDecomposition cz_weyl;
    Eigen::Matrix2cd cz3_layer4_left, cz3_layer4_right;
    Eigen::Matrix2cd cz3_layer3_left, cz3_layer3_right_a, cz3_layer3_right_b;
    Eigen::Matrix2cd cz3_layer2_left_a, cz3_layer2_left_b, cz3_layer2_right_a, cz3_layer2_right_b;
    Eigen::Matrix2cd cz3_layer1_left, cz3_layer1_right;
    Eigen::Matrix2cd cz2_layer3_left, cz2_layer3_right;
    Eigen::Matrix2cd cz2_layer2_left_a, cz2_layer2_left_b, cz2_layer2_right_a, cz2_layer2_right_b;
    Eigen::Matrix2cd cz2_layer1_left, cz2_layer1_right;
};

// The one process-wide decomposer, built on first use (thread-safe); a failed
// construction is retried on the next call.
const TwoQubitBasisDecomposer& shared_basis_decomposer();

}  // namespace Tavro3
