// The transpile-and-fuse step of the CPU simulator and when it applies.
#include "Core/QuantumMachine/CPUQVM/ProgramFusion.h"

#include <stdexcept>

namespace Tavro3 {

namespace {
constexpr std::size_t kProgramQubits = 11;
constexpr std::size_t kMaxGateQubits = 5;
constexpr std::size_t kCircuitQubits = 18;
constexpr std::size_t kCircuitGates = 1000;
}  // namespace

bool program_fusion_available() {
    // The transpiler plugs in here; until it exists, nothing is rewritten.
    return false;
}

bool program_wants_fusion(const QProg& prog, std::size_t qubit_count, const NoiseModel& model) {
    if (qubit_count < kProgramQubits || prog.run_per_shot()) return false;
    if (!model.single_qubit_errors.empty() || !model.two_qubit_errors.empty()) return false;
    for (const QGate& gate : prog.expanded_gates(false)) {
        const GateType type = gate.gate_type();
        if (gate.qubits_num() > kMaxGateQubits || type == GateType::P0 || type == GateType::P1 ||
            type == GateType::P00 || type == GateType::P11)
            return false;
    }
    return prog.is_fusable();
}

bool circuit_wants_fusion(const QCircuit& circuit) {
    QCircuit copy(circuit);  // qubits() refreshes the cache
    return copy.qubits().size() >= kCircuitQubits &&
           circuit.expanded_gates(false).size() > kCircuitGates;
}

// With a transpiler: transpile at level 2 with empty topology edges, mapping
// and basic gate set, then collect_nq_blocks(kFusionBlockSize) of the result.
QProg transpile_and_fuse(const QProg&) {
    throw std::logic_error("transpile_and_fuse: no transpiler in this build.");
}

}  // namespace Tavro3
