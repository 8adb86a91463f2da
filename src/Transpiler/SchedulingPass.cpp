// The scheduling pass: the DAG keeps its order.
#include "Transpiler/SchedulingPass.h"

namespace Tavro3 {

DAGQCircuit SchedulingPass::operate(const QCircuit& circuit, const TranspilationParameter&) {
    DAGQCircuit dag;
    dag.from_circuit(circuit, false);
    return dag;
}

void SchedulingPass::run(DAGQCircuit&, const TranspilationParameter&) {}

}  // namespace Tavro3
