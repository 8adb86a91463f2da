#pragma once
// Gates with one target and several controls brought down to one-qubit gates,
// CNOT and singly controlled rotations or phases, without ancilla qubits:
// where a construction needs work qubits it borrows controls of the same gate,
// in any state, and gives them back unchanged. Results are gate lists in
// execution order (the first gate acts first).
#include <cstddef>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"

namespace Tavro3 {

// The 15-gate network of H, CNOT, T and T-dagger of a doubly controlled X.
std::vector<QGate> TOFFOLI_NETWORK(Qubit c0, Qubit c1, Qubit target);

// Three-controlled X on [q0, q1, q2, q3] (controls q0..q2, target q3), 31 gates.
QCircuit three_controlled_x_circuit(const QubitVector& qubits);

// k-controlled X on `target`; for k >= 4 it borrows k - 2 qubits of `ancillas`
// and returns them unchanged. Throws "Decompose error!!!!!!!!" when k is not
// the length of `controls` or too few ancillas are given.
QCircuit multi_controlled_x_circuit(std::size_t k, const QubitVector& controls,
                                    const QubitVector& ancillas, Qubit target);

// Multi-controlled RX, RY, RZ, or a one-qubit gate whose matrix lies in SU(2)
// with one real diagonal; `n` is the number of controls. With fewer than two
// controls the gate itself. The dagger flag is not read.
std::vector<QGate> decompose_multi_controlled_su2(const QGate& gate, std::size_t n,
                                                  const QubitVector& controls, Qubit target);

// Multi-controlled one-qubit gate of any kind, its phase included. Throws
// invalid_argument for a matrix that is not finite 2 x 2, a target among the
// controls or a control listed twice.
std::vector<QGate> decompose_multi_controlled_unitary(const QGate& gate, const QubitVector& controls,
                                                      Qubit target);

// Multi-controlled phase gate; the angle is the gate's first parameter.
std::vector<QGate> decompose_multi_controlled_phase(const QGate& gate, const QubitVector& controls,
                                                    Qubit target);

// Multi-controlled X; only the gate's dagger flag is read. Throws
// invalid_argument for a target among the controls or a control listed twice.
std::vector<QGate> decompose_multi_controlled_x(const QGate& gate, const QubitVector& controls,
                                                Qubit target);

}  // namespace Tavro3
