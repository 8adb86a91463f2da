#pragma once
// The SWAP-routing pass. Without a chip topology (no_topology set by the
// transpiler before every run) it returns at once; routing on a topology is
// not part of this build and is refused.
#include "Transpiler/TranspilationPass.h"

namespace Tavro3 {

class RoutingPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;

    // Always throws: this form is deprecated.
    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;

    bool no_topology = false;
};

}  // namespace Tavro3
