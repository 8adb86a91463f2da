#pragma once
// Gates carrying control qubits rewritten as gates on at most two qubits.
// One-qubit kinds and CNOT, CZ, CU, CP become one multi-controlled 2x2
// unitary, SWAP, ISWAP and SQISWAP three or four of them, I and BARRIER
// nothing; every other kind goes whole through the Shannon decomposition.
//
// A multi-controlled 2x2 unitary is built without ancillas from singly
// controlled RX rotations and singly controlled roots of the unitary; every
// gate of it acts on two qubits and the product is exact, phase included.
// Qubit lists L name the controls first and the qubit acted on last.
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QCircuit.h"

namespace Tavro3 {

// The gate as a list of one- and two-qubit gates in execution order; a gate
// on one qubit is returned as it is.
std::vector<QGate> decompose_controlled_gate(const QGate& gate);

// M on L.back() controlled by every other qubit of L (1, 5, 17, 53, ... gates
// for 2, 3, 4, 5, ... qubits); with `dagger` the inverse circuit. A list of one
// qubit gives M itself as a U4 gate; an empty list is refused.
QCircuit mc_unitary_circuit(const QubitVector& qubits, const Eigen::Matrix2cd& m, bool dagger);

// RX(pi) on L.back() controlled by every other qubit of L.
QCircuit mc_rx_pi_circuit(const QubitVector& qubits);

// The pieces of the two circuits above; built with `dagger` each is the
// inverse of the same piece built without.
// RX(pi) on L[1], ..., L[n-2] in turn, each controlled by all qubits before it.
QCircuit rx_pi_prefix_ladder(const QubitVector& qubits, bool dagger);
// RX(pi / 2^(n-1-i)) on L[n-1] controlled by L[i], i = 1..n-2.
QCircuit crx_fraction_ladder(const QubitVector& qubits, bool dagger);
// The 2^(n-1-i)-th root of M on L[n-1] controlled by L[i], i = 1..n-2.
QCircuit croot_fraction_ladder(const QubitVector& qubits, const Eigen::Matrix2cd& m, bool dagger);

// The principal d-th root of the unitary M as a U4 gate on `target` controlled
// by `control`. The root is taken in M's Schur basis, which stays unitary when
// the eigenvalues (nearly) coincide.
QGate controlled_root_gate(Qubit target, Qubit control, const Eigen::Matrix2cd& m, double d);

// U4 gate (GateType 23) with the angles in this order, no controls.
QGate U4(Qubit qubit, double alpha, double beta, double gamma, double delta);

}  // namespace Tavro3
