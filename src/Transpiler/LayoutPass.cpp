// The initial-layout pass: fidelity layout from calibration data when asked
// for, else an embedding of the interaction graph in the coupling graph.
#include "Transpiler/LayoutPass.h"

#include <algorithm>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Transpiler/FidelityLayoutSearch.h"

namespace Tavro3 {

// Parses the circuit into a fresh DAG; the transpilation parameter is not read.
DAGQCircuit LayoutPass::operate(const QCircuit& circuit, const TranspilationParameter&) {
    DAGQCircuit dag;
    dag.from_circuit(circuit, false);
    return dag;
}

// Builds a symmetric interaction graph from the first two qubits of each expanded gate and asks
// the chip topology for an embedding; the result is empty when there are no such gates or no
// embedding is found.
std::unordered_map<int, int> LayoutPass::default_layout(ChipTopology topology, DAGQCircuit& dag) {
    QCircuit circuit(dag.circuit());
    const std::vector<QGate> pairs = circuit.expanded_gates(true);
    if (pairs.empty()) return {};
    std::size_t largest = 0;
    for (Qubit q : circuit.qubits()) largest = std::max<std::size_t>(largest, q);
    for (const QGate& g : pairs)
        for (Qubit q : g.qubits()) largest = std::max<std::size_t>(largest, q);
    // The graph has one entry per index up to the largest qubit seen, so qubits 0 and 4 give five
    // entries and every graph[q] below stays in range.
    InteractionGraph graph(largest + 1);
    for (const QGate& g : pairs) {
        check_cancelled();
        const QubitVector qs = g.qubits();
        graph[qs[0]].insert(std::int32_t(qs[1]));
        graph[qs[1]].insert(std::int32_t(qs[0]));
    }
    const auto found = topology.find_embedding(graph);
    std::unordered_map<int, int> layout;
    if (found)
        for (const auto& [logical, physical] : *found) layout[logical] = physical;
    return layout;
}

// Leaves any existing layout, and a chip without physical qubits, untouched.
void LayoutPass::run(DAGQCircuit& dag, const TranspilationParameter& param) {
    if (!dag.layout.empty() || param.chip_topology.physical_qubits.empty()) return;
    const FidelityData& data = param.fidelity_data;
    // Fidelity search runs only when asked for and when at least one error table has data; an
    // empty search result falls through to the embedding.
    if (param.layout_method == "fidelity" &&
        (!data.gate_errors.empty() || !data.readout_errors.empty() || !data.pair_errors.empty())) {
        const auto found = FidelityLayoutSearch(param).run(dag);
        if (!found.empty()) {
            dag.layout.clear();
            for (const auto& [logical, physical] : found) dag.layout[logical] = physical;
            return;
        }
    }
    std::unordered_map<int, int> layout = default_layout(param.chip_topology, dag);
    // An embedding is kept only if it places every qubit of every gate, and only then is the
    // layout marked complete; otherwise the DAG ends with an empty layout.
    if (!layout.empty()) {
        bool complete = true;
        for (const QGate& gate : dag.gates())
            for (Qubit q : gate.qubits()) complete = complete && layout.count(int(q));
        if (complete)
            dag.layout_complete = true;
        else
            layout.clear();
    }
    dag.layout = layout;
}

}  // namespace Tavro3
