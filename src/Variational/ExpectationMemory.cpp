// The memory check of expectation evaluations (see ExpectationMemory.h).
#include "Variational/ExpectationMemory.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumMachine/CPUQVM/ProgramFusion.h"
#include "Core/QuantumMachine/ThreadPolicy.h"
#include "Variational/MemoryBudget.h"
#include "Variational/MemoryFootprint.h"
#include "Variational/PauliApply.h"
#include "Variational/PauliTermScan.h"
#include "Variational/ThreadStartMemory.h"

namespace Tavro3 {

namespace {

// Whole-program copies an evaluation holds at once besides its caller's. The
// exact method: the circuit of the program's gates that the run takes over,
// and the run's expanded node list. The sampled method, while a term's shot
// runs: the working copy, the term's program that the run takes over and the
// noisy program built from it, which is walked in place (at least as large,
// and counted three times: while its node list grows it holds the old list
// and a new one of twice its length). Either also holds, while a circuit is
// expanded, the list of its gates.
constexpr double kExactCopies = 2.0;
constexpr double kSampledCopies = 5.0;

struct ProgramShape {
    double copy_bytes = 0.0;      // one copy of the program
    double gates = 0.0;           // its gates, those of its circuits included
    double gate_heap = 0.0;       // what they hold beyond their objects
    std::map<GateType, double> kinds;  // its gates by kind
    std::set<Qubit> used;         // the qubits its nodes use
    ProgNodes measures;
};

// Gates in a circuit and the circuits nested in it, by kind.
void count_gates(const QCircuit& circuit, ProgramShape& shape) {
    std::vector<const QCircuit*> pending{&circuit};
    while (!pending.empty()) {
        const QCircuit* c = pending.back();
        pending.pop_back();
        for (const CircuitNode& node : c->nodes()) {
            check_cancelled();
            if (const auto* nested = std::get_if<QCircuit>(&node)) {
                pending.push_back(nested);
            } else {
                shape.gates += 1.0;
                shape.kinds[std::get<QGate>(node).gate_type()] += 1.0;
            }
        }
    }
}

void add_circuit_qubits(const QCircuit& circuit, std::set<Qubit>& used) {
    for (Qubit q : circuit.control_qubits()) used.insert(q);
    if (circuit.qubit_cache().is_up_to_date()) {
        const auto& cached = circuit.qubit_cache().qubits();
        used.insert(cached.begin(), cached.end());
        return;
    }
    std::vector<const QCircuit*> pending{&circuit};
    while (!pending.empty()) {
        const QCircuit* c = pending.back();
        pending.pop_back();
        for (Qubit q : c->control_qubits()) used.insert(q);
        for (const CircuitNode& node : c->nodes()) {
            check_cancelled();
            if (const auto* gate = std::get_if<QGate>(&node)) {
                for (Qubit q : gate->qubits()) used.insert(q);
            } else {
                pending.push_back(&std::get<QCircuit>(node));
            }
        }
    }
}

ProgramShape shape_of(const QProg& program) {
    ProgramShape shape;
    shape.copy_bytes = double(sizeof(QProg)) + program_heap_bytes(program, &shape.gate_heap);
    std::vector<const QProg*> pending{&program};
    while (!pending.empty()) {
        const QProg* p = pending.back();
        pending.pop_back();
        // A program whose cache is up to date lists its qubits there, those
        // of its nested programs included.
        const bool cached = p->qubit_cache().is_up_to_date();
        if (cached) {
            const auto& listed = p->qubit_cache().qubits();
            shape.used.insert(listed.begin(), listed.end());
        }
        for (const ProgNode& node : p->nodes()) {
            check_cancelled();
            if (const auto* gate = std::get_if<QGate>(&node)) {
                shape.gates += 1.0;
                shape.kinds[gate->gate_type()] += 1.0;
                if (!cached)
                    for (Qubit q : gate->qubits()) shape.used.insert(q);
            } else if (const auto* circuit = std::get_if<QCircuit>(&node)) {
                count_gates(*circuit, shape);
                if (!cached) add_circuit_qubits(*circuit, shape.used);
            } else if (const auto* kraus = std::get_if<KrausOp>(&node)) {
                if (!cached)
                    for (Qubit q : kraus->qubits()) shape.used.insert(q);
            } else if (const auto* measure = std::get_if<QMeasure>(&node)) {
                if (!cached) shape.used.insert(measure->qubit());
            } else if (const auto* nested = std::get_if<QProg>(&node)) {
                pending.push_back(nested);
            }
        }
    }
    shape.measures = program.measures();
    return shape;
}

// The error nodes a noisy copy of the program adds, and what each holds
// beyond its slots in the node array.
struct ErrorNodes {
    double count = 0.0;
    double bytes = 0.0;
};

// After each gate of a kind that the model gives errors, as many nodes as an
// entry of that kind lists at most, each as large as the largest of that
// kind's errors: a circuit of a gate per qubit (a Pauli error; a gate holds
// about the program's average beyond its object) or a Kraus node with its
// copy of the matrices.
ErrorNodes error_nodes_of(const ProgramShape& shape, const NoiseModel& model) {
    const double gate_heap = shape.gates > 0.0 ? shape.gate_heap / shape.gates : 0.0;
    struct PerGate {
        std::size_t nodes = 0;
        double largest = 0.0;
    };
    std::map<GateType, PerGate> per_gate;
    const auto add = [&](GateType kind, const std::vector<QuantumError>& errors) {
        PerGate& entry = per_gate[kind];
        entry.nodes = std::max(entry.nodes, errors.size());
        for (const QuantumError& error : errors) {
            const double held =
                error.error_type == QuantumError::kPauliLabels
                    ? double(sizeof(QCircuit)) +
                          vector_bytes(error.qubit_num, sizeof(CircuitNode)) +
                          double(error.qubit_num) * gate_heap
                    : kraus_error_heap_bytes(error);
            entry.largest = std::max(entry.largest, held);
        }
    };
    for (const auto& entry : model.single_qubit_errors) add(entry.gate_type, entry.errors);
    for (const auto& entry : model.two_qubit_errors) add(entry.gate_type, entry.errors);
    ErrorNodes nodes;
    for (const auto& [kind, entry] : per_gate) {
        const auto found = shape.kinds.find(kind);
        if (found == shape.kinds.end()) continue;
        const double count = found->second * double(entry.nodes);
        nodes.count += count;
        nodes.bytes += count * entry.largest;
    }
    return nodes;
}

// The exact method holds one state vector of the program's qubits. The
// sampled method holds two while a shot starts (the last shot's final state
// stays in the result until the new one replaces it), the outcome counts (at
// most one entry per shot and per outcome) and, once the shots are done, the
// outcome probabilities next to the final state. Programs of 64 qubits and
// more are refused by the run itself.
// Both methods also hold the caller's copies of the operator; the exact one,
// while it reads the state, the grouped pass's scratch; the sampled one, the
// list of its terms with texts naming one term merged.
// `model` is the evaluation's noise model, or null for a noisy evaluation
// whose model is not known (its error nodes are then not counted).
void check_shape(const ProgramShape& shape, const PauliOperator& op, std::size_t shots, bool noisy,
                 const NoiseModel* model, std::size_t caller_copies,
                 std::size_t operator_copies) {
    const std::uint64_t n = shape.used.empty() ? 0 : *shape.used.rbegin() + 1;
    if (n >= 64) return;
    const bool gate_errors =
        noisy && (model == nullptr || !model->single_qubit_errors.empty() ||
                  !model->two_qubit_errors.empty());
    // A run on enough qubits, without errors drawn after its gates, goes
    // through the transpiler and is fused first.
    const bool fused = n >= kFusionProgramQubits && !gate_errors;
    const double state = std::ldexp(double(sizeof(std::complex<double>)), int(n));
    // The exact method's pass keeps scratch for every thread of its team.
    const auto operator_bytes_for = [&](int team) {
        return double(operator_copies) *
                   (double(sizeof(PauliOperator)) + operator_heap_bytes(op)) +
               (noisy ? vector_bytes(op.size(), sizeof(PauliKernels::WeightedTerm)) +
                            PauliKernels::merge_scratch_bytes(op.size())
                      : pauli_pass_scratch_bytes(op.size(), std::size_t{1} << n, team));
    };
    const double operator_bytes = operator_bytes_for(threading::largest_team());
    // The operator's share is named where it weighs (a MiB or more).
    std::string held_operator;
    if (operator_bytes >= kNamedShareBytes) {
        const std::string of = fmt::format("the operator of {} terms", op.size());
        const std::string copies =
            fmt::format("{} cop{} of {}", operator_copies, operator_copies == 1 ? "y" : "ies", of);
        held_operator = noisy                  ? copies
                        : operator_copies == 0 ? "the scratch of a pass over " + of
                                               : copies + " with the scratch of a pass over it";
    }
    const auto with_operator = [&](const std::string& held) {
        return held_operator.empty() ? held : held + ", " + held_operator;
    };
    const double copies = double(caller_copies) + (noisy ? kSampledCopies : kExactCopies);
    // The noisy program of a shot starts from a new program's reserve, made
    // while the last shot's noisy program is still held, and holds the error
    // nodes after the gates.
    const double node = double(sizeof(ProgNode));
    const ErrorNodes errors =
        noisy && model != nullptr ? error_nodes_of(shape, *model) : ErrorNodes{};
    const double error_nodes =
        noisy ? 2.0 * kNewProgramSlots * node + errors.count * kGrowingArraySlots * node +
                    errors.bytes
              : 0.0;
    const double error_count = errors.count;
    const double transpiler = fused ? fused_run_bytes(shape.gates, shape.gate_heap) : 0.0;
    const double copy_bytes = copies * shape.copy_bytes +
                              shape.gates * double(sizeof(QGate)) + shape.gate_heap +
                              error_nodes + transpiler;
    // The copies are named where they weigh (a MiB or more).
    const bool copies_named = copy_bytes >= kNamedShareBytes;
    const auto held_copies = [&] {
        return fmt::format("{:.0f} copies of the program ({} each) with the list of its {:.0f} "
                           "gates{}{}",
                           copies, format_bytes(shape.copy_bytes), shape.gates,
                           error_count > 0.0
                               ? fmt::format(", the {:.0f} error nodes of a noisy copy",
                                             error_count)
                               : "",
                           fused ? ", the transpiler's working copies of them" : "");
    };
    // The team is sized to the room the evaluation leaves.
    if (!noisy) {
        check_team_memory(
            "expectation", static_cast<int>(n),
            [&](int team) { return state + copy_bytes + operator_bytes_for(team); },
            [&] {
                const std::string states = "1 state vector of " + std::to_string(n) + " qubits";
                return with_operator(copies_named ? states + " and " + held_copies() : states);
            },
            1, state);
        return;
    }
    // Outcome bits: the classical bits the measurements write, and every
    // touched qubit that no measurement reads (a term may measure it).
    std::set<std::uint64_t> cbits, measured;
    for (const auto& node : shape.measures) {
        const auto& m = std::get<QMeasure>(node);
        cbits.insert(m.cbit().index);
        measured.insert(m.qubit());
    }
    std::size_t bits = cbits.size();
    for (Qubit q : shape.used) bits += measured.count(q) == 0 ? 1 : 0;
    const double outcomes =
        std::min(double(shots), std::ldexp(1.0, int(std::min<std::size_t>(bits, 64))));
    // An entry of the counts map: its node (outcome string, count and hash)
    // with a bucket pointer, and the string's own block past 15 characters.
    const double per_outcome =
        heap_block_bytes(56.0) + 8.0 + (bits > 15 ? heap_block_bytes(double(bits) + 1.0) : 0.0);
    // Longer outcome strings are refused before their probabilities are made.
    const double probabilities = bits > 30 ? 0.0 : std::ldexp(double(sizeof(double)), int(bits));
    const double bytes = outcomes * per_outcome + std::max(2.0 * state, state + probabilities) +
                         copy_bytes + operator_bytes;
    check_team_memory(
        "expectation", static_cast<int>(n), [bytes](int) { return bytes; },
        [&] {
            const std::string states = "2 state vectors of " + std::to_string(n) + " qubits";
            const std::string counts =
                "the counts of up to " + fmt::format("{:.0f}", outcomes) + " outcomes";
            return with_operator(copies_named ? states + ", " + counts + " and " + held_copies()
                                              : states + " and " + counts);
        });
}

}  // namespace

void check_expectation_memory(const QProg& program, const PauliOperator& op, std::size_t shots,
                              bool noisy, std::size_t caller_copies, std::size_t operator_copies) {
    check_shape(shape_of(program), op, shots, noisy, nullptr, caller_copies, operator_copies);
}

void check_expectation_memory(const QProg& program, const PauliOperator& op, std::size_t shots,
                              const NoiseModel& model, std::size_t caller_copies,
                              std::size_t operator_copies) {
    check_shape(shape_of(program), op, shots, model.is_enabled(), &model, caller_copies,
                operator_copies);
}

void check_expectation_memory(QCircuit& circuit, const PauliOperator& op, std::size_t shots,
                              const NoiseModel& model, std::size_t caller_copies,
                              std::size_t operator_copies) {
    circuit.update_qubit_cache();
    ProgramShape shape;
    // A program holding the circuit as its one node.
    shape.copy_bytes =
        double(sizeof(QProg)) + vector_bytes(1, sizeof(ProgNode)) +
        circuit_copy_heap_bytes(circuit, &shape.gate_heap);
    count_gates(circuit, shape);
    add_circuit_qubits(circuit, shape.used);
    check_shape(shape, op, shots, model.is_enabled(), &model, caller_copies, operator_copies);
}

}  // namespace Tavro3
