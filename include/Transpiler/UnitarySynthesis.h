#pragma once
// Resynthesis of one two-qubit block: the block's gates multiplied into one
// 4x4 unitary, replaced by at most two U4 gates when it is a tensor product
// and by one ORACLE gate otherwise.
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Transpiler/DAGQCircuit.h"

namespace Tavro3 {

// Blocks with fewer than two two-qubit gates, or holding a gate of kind 55 or
// more or a projector, are left alone. Otherwise the replacement goes to
// slots[index] (empty when the unitary is the identity up to a phase) and
// flags[index] becomes 1. Reads the DAG only and writes only its own slot and
// flag, so blocks may be synthesised on several threads at once. Throws
// "unitary_synthesis error" for a one-qubit gate on neither qubit of the pair.
void unitary_synthesis(const DAGQCircuit& dag, const Block2q& block, int index,
                       std::vector<QCircuit>& slots, std::vector<unsigned char>& flags);

}  // namespace Tavro3
