// The initial-layout pass: nothing to place without a chip topology.
#include "Transpiler/LayoutPass.h"

#include <stdexcept>

namespace Tavro3 {

DAGQCircuit LayoutPass::operate(const QCircuit& circuit, const TranspilationParameter&) {
    DAGQCircuit dag;
    dag.from_circuit(circuit, false);
    return dag;
}

void LayoutPass::run(DAGQCircuit&, const TranspilationParameter& param) {
    if (param.chip_topology.physical_qubits.empty()) return;
    throw std::runtime_error("LayoutPass: placing qubits on a chip topology is not supported yet.");
}

}  // namespace Tavro3
