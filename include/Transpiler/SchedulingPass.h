#pragma once
// The scheduling pass: its run leaves the DAG as it is.
#include "Transpiler/TranspilationPass.h"

namespace Tavro3 {

class SchedulingPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;

    // As LayoutPass::operate: a new DAG from the circuit, without edges.
    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;
};

}  // namespace Tavro3
