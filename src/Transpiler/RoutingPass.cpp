// The SWAP-routing pass: nothing to route without a chip topology.
#include "Transpiler/RoutingPass.h"

#include <stdexcept>

namespace Tavro3 {

DAGQCircuit RoutingPass::operate(const QCircuit&, const TranspilationParameter&) {
    throw std::runtime_error(
        "RoutingPass::operate(const QCircuit& circuit, const TranspilationParameter& param): this "
        "function is deprecated");
}

void RoutingPass::run(DAGQCircuit&, const TranspilationParameter&) {
    if (no_topology) return;
    throw std::runtime_error("RoutingPass: routing on a chip topology is not supported yet.");
}

}  // namespace Tavro3
