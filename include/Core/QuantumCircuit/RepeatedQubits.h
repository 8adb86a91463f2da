#pragma once
// The check that every run, gradient and transpilation makes before it
// chooses a path: a gate must not name one qubit twice among its targets, nor
// have a control that is also one of its targets. Such a gate is refused with
// "Repeated qubit positions found.", the program walker's own text, so that
// every path fails alike before any of them starts. A control listed twice is
// not refused: it counts once, as the walker counts it.
#include "Core/QuantumCircuit/QProg.h"

namespace Tavro3 {

// The gate with `outer` as further controls (those of the circuits around it).
void check_repeated_qubits(const QGate& gate, const QubitVector& outer = {});
// Every gate of the circuit, with the controls its blocks and the circuits
// around it give it; nested circuits in place.
void check_repeated_qubits(const QCircuit& circuit);
// Every gate and circuit of the program, of every branch and loop body,
// whatever the conditions.
void check_repeated_qubits(const QProg& prog);

}  // namespace Tavro3
