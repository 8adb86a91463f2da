// The check for gates that name one qubit twice, walked over gates, circuits
// and programs as the program walker visits them.
#include "Core/QuantumCircuit/RepeatedQubits.h"

#include <algorithm>
#include <vector>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/ErrorReport.h"

namespace Tavro3 {

namespace {

constexpr const char* kFunction = "Tavro3::check_repeated_qubits";
constexpr const char* kMessage = "Repeated qubit positions found.";

bool holds(const QubitVector& list, Qubit q) {
    return std::find(list.begin(), list.end(), q) != list.end();
}

// The gate's lists are read in place: the check allocates nothing per gate.
// `first` and `second` are controls that the circuits around the gate add.
void check_gate(const QGate& gate, const QubitVector& first, const QubitVector& second) {
    // Barriers, measurements, echoes and idles act on no state: the walker
    // passes them by, and so does the check.
    if (gate.gate_type() >= GateType::BARRIER) return;
    const QubitVector& targets = gate.target_list();
    const QubitVector& controls = gate.control_list();
    for (auto t = targets.begin(); t != targets.end(); ++t) {
        if (std::find(targets.begin(), t, *t) != t || holds(controls, *t) || holds(first, *t) ||
            holds(second, *t))
            TAVRO3_REPORT(__LINE__, kFunction, kMessage);
    }
}

const QubitVector kNone;

// The controls that the circuit's blocks give the node at `position`.
const QubitVector& block_controls_at(const QCircuit& circuit, std::size_t position) {
    const auto& blocks = circuit.control_blocks();
    const auto it = std::upper_bound(blocks.begin(), blocks.end(), position,
                                     [](std::size_t p, const ControlBlock& b) { return p < b.count; });
    return it == blocks.end() ? kNone : it->controls;
}

// One circuit being checked, with the controls of the circuits around it.
struct CircuitFrame {
    const QCircuit* circuit;
    QubitVector outer;
    std::size_t next = 0;
};

}  // namespace

void check_repeated_qubits(const QGate& gate, const QubitVector& outer) {
    check_gate(gate, outer, kNone);
}

void check_repeated_qubits(const QCircuit& circuit) {
    // Nested circuits are walked with a stack of their own, so that nesting
    // of any depth needs no deeper call stack.
    std::vector<CircuitFrame> frames;
    frames.push_back(CircuitFrame{&circuit, {}});
    while (!frames.empty()) {
        CircuitFrame& frame = frames.back();
        const std::vector<CircuitNode>& nodes = frame.circuit->nodes();
        if (frame.next == nodes.size()) {
            frames.pop_back();
            continue;
        }
        check_cancelled();
        const std::size_t position = frame.next++;
        const QubitVector& block = block_controls_at(*frame.circuit, position);
        if (const auto* gate = std::get_if<QGate>(&nodes[position])) {
            check_gate(*gate, block, frame.outer);
            continue;
        }
        QubitVector outer = block;
        outer.insert(outer.end(), frame.outer.begin(), frame.outer.end());
        const QCircuit* nested = &std::get<QCircuit>(nodes[position]);
        frames.push_back(CircuitFrame{nested, std::move(outer)});  // `frame` is not read again
    }
}

void check_repeated_qubits(const QProg& prog) {
    std::vector<const QProg*> pending{&prog};
    while (!pending.empty()) {
        const QProg* current = pending.back();
        pending.pop_back();
        for (const ProgNode& node : current->nodes()) {
            check_cancelled();
            if (const auto* gate = std::get_if<QGate>(&node))
                check_gate(*gate, kNone, kNone);
            else if (const auto* circuit = std::get_if<QCircuit>(&node))
                check_repeated_qubits(*circuit);
            else if (const auto* nested = std::get_if<QProg>(&node))
                pending.push_back(nested);
        }
    }
}

}  // namespace Tavro3
