#pragma once
// Uniformly controlled gates: one of 2^k one-qubit operations applied to a
// target, chosen by the value of k control qubits, turned into one-qubit gates
// and CNOT. For controls c(0..k-1) the selected index is sum bit(c(p)) 2^p, so
// c(0) is the lowest bit. Also the decomposition of diagonal unitaries into
// uniformly controlled RZ rotations, which completes the general case.
#include <complex>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QCircuit.h"

namespace Tavro3 {

// s [[1, 1], [1, -1]], s = 1/sqrt(2).
Eigen::Matrix2cd hadamard_matrix();
// diag(e^{i x/2}, e^{-i x/2}).
Eigen::Matrix2cd half_phase_matrix(double x);

// One-qubit factors of a uniformly controlled gate, each in place of one input
// matrix, and the diagonal over (target, controls) -- target on the lowest
// index bit -- that the factors leave out.
struct UcGateSequence {
    std::vector<Eigen::Matrix2cd> gates;
    std::vector<std::complex<double>> diagonal;
};

// Demultiplexes 2^k one-qubit unitaries pair by pair (2^k entries expected).
UcGateSequence uc_gate_sequence(const std::vector<Eigen::MatrixXcd>& matrices);

// The uniformly controlled gate of `matrices` (2^k unitaries for k controls)
// on `target`: 2^k U4 gates separated by CNOT gates, then unless
// `up_to_diagonal` the diagonal that makes the circuit exact up to a global
// phase. Throws "need power of 2", "not correspond  ctrl qubits size", reports
// an error for a target among the controls or a control listed twice, and
// reports "uc_circuit not valid matrix!" for a matrix that is not a 2x2 unitary.
QCircuit uc_decomposition(const QubitVector& controls, Qubit target,
                          const std::vector<Eigen::MatrixXcd>& matrices, bool up_to_diagonal);

// Uniformly controlled RY(angles[j]) / RZ(angles[j]) by the Gray-code scheme:
// 2^k CNOT gates and at most 2^k rotations (rotations of modulus at most 1e-10
// are left out). The angle list must hold 2^k values for k controls, else
// "need power of 2".
QCircuit ucry_decomposition(QubitVector controls, Qubit target, std::vector<double> angles);
QCircuit ucrz_decomposition(QubitVector controls, Qubit target, std::vector<double> angles);

// a[i] = 2^-k sum_j (-1)^popcount(j & gray(i)) t[j], N = 2^k angles.
std::vector<double> uc_angle_transform(const std::vector<double>& angles);
// The most bits gray_code_sequence takes: 2^30 entries (4 GiB), beyond every
// uniformly controlled gate whose angle list fits in memory.
constexpr int kMaxGrayCodeBits = 30;
// g[i] = i ^ (i >> 1) for i < 2^k; reports an error for k outside 0..30.
std::vector<std::int32_t> gray_code_sequence(int k);

// The diagonal unitary with entries `diagonal` (entry j: bit p of j is qubit
// qubits[p]) as uniformly controlled RZ rotations, global phase dropped.
// Throws "diag size must be 2^k" unless there are 2^k entries for k qubits;
// reports "val error" for an entry whose modulus is not 1 within 1e-10 (a
// non-finite entry among them).
QCircuit diagonal_decomposition(const QubitVector& qubits,
                                const std::vector<std::complex<double>>& diagonal);

}  // namespace Tavro3
