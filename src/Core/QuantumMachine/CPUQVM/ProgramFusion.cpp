// The transpile-and-fuse step of the CPU simulator and when it applies.
#include "Core/QuantumMachine/CPUQVM/ProgramFusion.h"

#include <algorithm>
#include <stdexcept>

#include "Transpiler/Transpiler.h"

namespace Tavro3 {

namespace {
// Gates on up to this many qubits: the transpiler brings each down to gates on
// one or two qubits before fusion.
constexpr std::size_t kMaxGateQubits = 5;
constexpr std::size_t kCircuitQubits = 18;
constexpr std::size_t kCircuitGates = 1000;
}  // namespace

bool program_fusion_available() { return true; }

namespace {

// Gates that the step can carry: at most kMaxGateQubits qubits and unitary
// (projectors would be folded into non-unitary blocks).
bool fusable_gates(const std::vector<QGate>& gates) {
    for (const QGate& gate : gates) {
        const GateType type = gate.gate_type();
        if (gate.qubits_num() > kMaxGateQubits || type == GateType::P0 || type == GateType::P1 ||
            type == GateType::P00 || type == GateType::P11)
            return false;
    }
    return true;
}

}  // namespace

bool program_wants_fusion(const QProg& prog, std::size_t qubit_count, const NoiseModel& model) {
    if (qubit_count < kFusionProgramQubits || prog.run_per_shot()) return false;
    if (!model.single_qubit_errors.empty() || !model.two_qubit_errors.empty()) return false;
    return fusable_gates(prog.expanded_gates(false)) && prog.is_fusable();
}

bool circuit_wants_fusion(const QCircuit& circuit) {
    QCircuit copy(circuit);  // qubits() refreshes the cache
    if (copy.qubits().size() < kCircuitQubits) return false;
    const std::vector<QGate> gates = circuit.expanded_gates(false);
    return gates.size() > kCircuitGates && fusable_gates(gates);
}

QProg transpile_and_fuse(const QProg& prog) {
    QProg transpiled;
    {
        // A fusable program holds no conditional or loop program: nested
        // programs are flattened away first, so that the transpiler meets
        // gates and measurements only, however deep they were nested.
        const bool nested = std::any_of(prog.nodes().begin(), prog.nodes().end(),
                                        [](const ProgNode& node) { return node.index() == 4; });
        Transpiler transpiler;
        transpiled = transpiler.transpile(nested ? prog.flatten() : prog, {}, {}, 2, {});
    }
    return transpiled.collect_nq_blocks(static_cast<std::int32_t>(kFusionBlockSize));
}

}  // namespace Tavro3
