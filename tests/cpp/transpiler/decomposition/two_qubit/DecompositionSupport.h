#pragma once
// Independent references for the two-qubit decomposition tests: the
// interaction Ud(a, b, c) written out from its commuting factors, the product
// of a Weyl record, and the dense product of an emitted circuit built from
// each gate's own matrix.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Transpiler/Decomposition/TwoQubitWeylDecomposition.h"
#include "support/DenseReference.h"

namespace decomp_test {

using cd = std::complex<double>;
using Mat = Eigen::MatrixXcd;

inline Mat pauli_pair(const Mat& p) { return ref::kron(p, p); }

// exp(i (a XX + b YY + c ZZ)) = prod exp(i t P) with exp(i t P) = cos t + i sin t P,
// the three two-qubit Paulis commuting.
inline Mat interaction(double a, double b, double c) {
    const Mat id = ref::identity(4);
    const cd i(0.0, 1.0);
    const Mat xx = pauli_pair(ref::pauli_x()), yy = pauli_pair(ref::pauli_y()),
              zz = pauli_pair(ref::pauli_z());
    return (std::cos(a) * id + i * std::sin(a) * xx) * (std::cos(b) * id + i * std::sin(b) * yy) *
           (std::cos(c) * id + i * std::sin(c) * zz);
}

// e^{i phase} (k1_left (x) k1_right) Ud(a, b, c) (k2_left (x) k2_right).
inline Mat record_product(const Tavro3::TwoQubitWeylDecomposition& w) {
    return std::polar(1.0, w.global_phase) * ref::kron(w.k1_left, w.k1_right) *
           interaction(w.a, w.b, w.c) * ref::kron(w.k2_left, w.k2_right);
}

// The circuit's unitary over `qubits` (bit j of the result is qubits[j]),
// multiplied gate by gate from each gate's own expanded matrix.
inline Mat circuit_unitary(const Tavro3::QCircuit& circuit, const std::vector<std::uint64_t>& qubits) {
    Mat u = ref::identity(std::size_t(1) << qubits.size());
    for (const Tavro3::QGate& g : circuit.expanded_gates()) {
        std::vector<std::uint64_t> own = g.qubits();
        std::sort(own.begin(), own.end());  // matrix(true) puts the smallest qubit on bit 0
        std::vector<std::uint64_t> positions;
        for (auto q : own)
            positions.push_back(std::uint64_t(std::find(qubits.begin(), qubits.end(), q) - qubits.begin()));
        u = ref::embed(qubits.size(), positions, g.matrix(true)) * u;
    }
    return u;
}

// Average gate fidelity (|tr(A^H B)|^2 + d) / (d (d + 1)); 1 when equal up to phase.
inline double average_gate_fidelity(const Mat& a, const Mat& b) {
    const double d = double(a.rows());
    return (std::norm((a.adjoint() * b).trace()) + d) / (d * (d + 1));
}

// max |A - e^{i t} B| with the phase t that best aligns B to A.
inline double distance_up_to_phase(const Mat& a, const Mat& b) {
    const cd overlap = (b.adjoint() * a).trace();
    const cd phase = std::abs(overlap) > 0 ? overlap / std::abs(overlap) : cd(1.0);
    return ref::max_abs_diff(a, phase * b);
}

inline Mat random_unitary_2x2(std::mt19937_64& rng) {
    return ref::random_unitary(2, rng());
}

}  // namespace decomp_test
