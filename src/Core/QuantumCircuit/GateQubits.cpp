// The check of each gate's qubit list, walked over gates, circuits and
// programs as the program walker visits them.
#include "Core/QuantumCircuit/GateQubits.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/ErrorReport.h"
#include "Core/QuantumCircuit/NestedPrograms.h"

namespace Tavro3 {

namespace {

constexpr const char* kFunction = "Tavro3::check_gate_qubits";
constexpr const char* kRepeated = "Repeated qubit positions found.";

// The number of targets each kind below BARRIER takes, by kind number; 0 for
// the kinds whose count is not fixed by the kind (ORACLE: by its matrix) and
// for numbers no kind has. A table, so that the check of a gate reads one
// entry.
using TargetTable = std::array<std::uint8_t, GateType::BARRIER>;

constexpr TargetTable make_target_table() {
    TargetTable table{};
    for (int t = GateType::P0; t <= GateType::S; ++t) table[std::size_t(t)] = 1;
    for (int t = GateType::P; t <= GateType::U4; ++t) table[std::size_t(t)] = 1;
    for (int t = GateType::P00; t <= GateType::SWAP; ++t) table[std::size_t(t)] = 2;
    table[GateType::TOFFOLI] = 3;
    return table;
}

constexpr TargetTable kTargetsOfKind = make_target_table();

// The number of qubits an n x n oracle matrix is made for; 0 when it is
// made for none (not square, or not a power of two on a side).
std::size_t oracle_qubits(const MatrixXcd& matrix) {
    const auto side = static_cast<std::uint64_t>(matrix.rows());
    if (matrix.cols() != matrix.rows() || side < 2 || (side & (side - 1)) != 0) return 0;
    std::size_t n = 0;
    while ((std::uint64_t(1) << n) < side) ++n;
    return n;
}

// The kind's name, or its number where no name is given to it.
std::string kind_text(GateType type) {
    const auto& names = gate_type_to_name();
    const auto it = names.find(type);
    return it != names.end() ? it->second : "of type " + std::to_string(static_cast<int>(type));
}

[[noreturn]] void refuse_count(const QGate& gate, std::size_t wanted) {
    const GateType type = gate.gate_type();
    const std::size_t got = gate.target_list().size();
    const MatrixXcd& matrix = gate.oracle_matrix();
    const std::string of_matrix =
        type == GateType::ORACLE
            ? fmt::format(" (matrix {}x{})", matrix.rows(), matrix.cols())
            : std::string();
    TAVRO3_REPORT(__LINE__, kFunction,
                  fmt::format("Gate {}{} takes {} target qubit{}, got {}.", kind_text(type),
                              of_matrix, wanted, wanted == 1 ? "" : "s", got));
}

bool holds(const QubitVector& list, Qubit q) {
    return std::find(list.begin(), list.end(), q) != list.end();
}

// The gate's lists are read in place: the check allocates nothing per gate.
// `first` and `second` are controls that the circuits around the gate add.
void check_gate(const QGate& gate, const QubitVector& first, const QubitVector& second) {
    // Barriers, measurements, echoes and idles act on no state: the walker
    // passes them by, and so does the check.
    const GateType type = gate.gate_type();
    if (type >= GateType::BARRIER) return;
    const QubitVector& targets = gate.target_list();
    const QubitVector& controls = gate.control_list();
    if (targets.empty())
        TAVRO3_REPORT(__LINE__, kFunction,
                      fmt::format("Gate {} has no target qubit.", kind_text(type)));
    if (type == GateType::ORACLE) {
        const std::size_t wanted = oracle_qubits(gate.oracle_matrix());
        if (targets.size() != wanted) refuse_count(gate, wanted);
    } else if (type >= 0) {
        const std::size_t wanted = kTargetsOfKind[std::size_t(type)];
        if (wanted != 0 && targets.size() != wanted) refuse_count(gate, wanted);
    }
    for (auto t = targets.begin(); t != targets.end(); ++t) {
        if (std::find(targets.begin(), t, *t) != t || holds(controls, *t) || holds(first, *t) ||
            holds(second, *t))
            TAVRO3_REPORT(__LINE__, kFunction, kRepeated);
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

void check_gate_qubits(const QGate& gate, const QubitVector& outer) {
    check_gate(gate, outer, kNone);
}

void check_gate_qubits(const QCircuit& circuit) {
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

void check_gate_qubits(const QProg& prog) {
    any_nested_program(prog, [](const QProg& current) {
        for (const ProgNode& node : current.nodes()) {
            check_cancelled();
            if (const auto* gate = std::get_if<QGate>(&node))
                check_gate(*gate, kNone, kNone);
            else if (const auto* circuit = std::get_if<QCircuit>(&node))
                check_gate_qubits(*circuit);
        }
        return false;
    });
}

}  // namespace Tavro3
