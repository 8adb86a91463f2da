#pragma once
// The first pass of the transpiler: every gate on more than two qubits
// (targets and controls together) is replaced by gates on one or two qubits,
// then the DAG is renumbered and its edges are built. The replacement's
// unitary equals the gate's matrix(true) for every order of its target list.
// BARRIER, Measure, ECHO and IDLE carry no unitary action and stay as they are.
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Transpiler/TranspilationPass.h"

namespace Tavro3 {

class InitPass : public TranspilationPass {
public:
    InitPass(const std::string& name, int enabled);

    // A new DAG, without edges, of the circuit's gates with the wide ones
    // replaced (BARRIER, Measure, ECHO and IDLE left out).
    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    // Replaces the wide gates in place, renumbers the vertices 0..n-1 and
    // builds the edges; the parameter record is not read.
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;

    // A copy of the circuit (same name) whose wide gates are replaced.
    static QCircuit decompose_circuit(const QCircuit& circuit);
    // The gates that take the place of one gate on more than two qubits.
    static std::vector<QGate> replacement(const QGate& gate);
};

}  // namespace Tavro3
