#pragma once
// The initial-layout pass. Without a chip topology there is nothing to place
// and it returns at once; placing on a topology is not part of this build and
// is refused.
#include "Transpiler/TranspilationPass.h"

namespace Tavro3 {

class LayoutPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;

    // A new DAG from the circuit's gates (BARRIER and Measure dropped), without edges.
    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;
};

}  // namespace Tavro3
