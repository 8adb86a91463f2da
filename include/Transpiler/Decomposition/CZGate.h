#pragma once
// The controlled-Z gate factory used by the synthesis over CZ.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace Tavro3 {

// CZ (GateType 27) with the targets [q0, q1], no controls, no parameters.
QGate CZ(Qubit q0, Qubit q1);

}  // namespace Tavro3
