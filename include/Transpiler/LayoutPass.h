#pragma once
// The initial-layout pass: when the DAG has no layout and the chip names
// physical qubits, it places the logical qubits, from calibration data
// ("fidelity") or by embedding the interaction graph in the coupling graph.
#include <unordered_map>

#include "Transpiler/TranspilationPass.h"

namespace Tavro3 {

class LayoutPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;

    // A new DAG from the circuit unchanged, without layout.
    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;

    // Logical -> physical placing every qubit of a two-qubit gate on an edge;
    // empty when none is found within the search's time limit.
    static std::unordered_map<int, int> default_layout(ChipTopology topology, DAGQCircuit& dag);
};

}  // namespace Tavro3
