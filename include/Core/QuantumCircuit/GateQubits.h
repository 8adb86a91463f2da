#pragma once
// The check of every gate's qubit list that every run, gradient and
// transpilation makes before it chooses a path, so that every path refuses a
// gate alike before any of them starts (and none computes with a list its
// kernels would read otherwise). A gate acting on the state must have
//   - at least one target: "Gate H has no target qubit.";
//   - exactly as many targets as its kind takes (an ORACLE gate: as many as
//     its matrix is made for): "Gate CNOT takes 2 target qubits, got 3.",
//     "Gate ORACLE (matrix 4x4) takes 2 target qubits, got 1.";
//   - no target named twice, and no control that is also a target:
//     "Repeated qubit positions found.", the program walker's own text.
// A gate with several faults is refused for the first of them in this order.
// A control listed twice is not refused: it counts once, as the walker counts
// it. Barriers, measurements, echoes and idles act on no state and pass.
#include "Core/QuantumCircuit/QProg.h"

namespace Tavro3 {

// The gate with `outer` as further controls (those of the circuits around it).
void check_gate_qubits(const QGate& gate, const QubitVector& outer = {});
// Every gate of the circuit, with the controls its blocks and the circuits
// around it give it; nested circuits in place.
void check_gate_qubits(const QCircuit& circuit);
// Every gate and circuit of the program, of every branch and loop body,
// whatever the conditions.
void check_gate_qubits(const QProg& prog);

}  // namespace Tavro3
