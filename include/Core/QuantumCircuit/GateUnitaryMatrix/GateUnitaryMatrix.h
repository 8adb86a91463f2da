#pragma once
// Gate unitary lookup: the matrix of a gate kind from its angles (bare form), and
// the matrix of a gate on its targets in ascending order of qubit number.
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace Tavro3 {

// The matrix of a kind as tabulated; controls and dagger are not applied. CNOT
// and CU have their control (the gate's first target) on index bit 1.
MatrixXcd get_unitary_matrix(GateType type, std::vector<double> parameters);

// The matrix of the gate's kind with bit m of an index on the m-th smallest
// target qubit; the angles come from `parameters`, not from the gate.
MatrixXcd get_unitary_matrix_order(const QGate& gate, std::vector<double> parameters);

}  // namespace Tavro3
