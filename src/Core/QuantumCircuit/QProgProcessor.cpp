// The program walker: dispatch of nodes, circuits, conditional and loop
// programs, and the pre-processing pass over measurements.
#include "Core/QuantumCircuit/QProgProcessor.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/NestedPrograms.h"
namespace Tavro3 {

namespace {

bool contains(const std::vector<std::size_t>& list, std::size_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

void QProgProcessor::process_karus(const KrausOp&) {
    TAVRO3_REPORT(26, "Tavro3::QProgProcessor::process_karus", "must be implemented by subclass.");
}

std::vector<bool> QProgProcessor::get_cbit_vals(const std::vector<std::size_t>&) {
    TAVRO3_REPORT(37, "Tavro3::QProgProcessor::get_cbit_vals", "must be implemented by subclass.");
}

void QProgProcessor::process_circuit(const QCircuit& circuit) {
    // The circuit core's effective gate list already carries the adjoints of
    // daggered runs and the controls of every block, nested circuits included;
    // the walk's own dagger flag and control stack are combined with each gate
    // by process_gate. A daggered walk applies the list backwards. The walk
    // state is not touched, so nothing needs restoring on any exit.
    const std::vector<QGate> gates = circuit.expanded_gates(false);
    if (m_walk.is_dagger) {
        for (auto it = gates.rbegin(); it != gates.rend(); ++it) {
            check_cancelled();
            process_gate(*it);
        }
    } else {
        for (const QGate& gate : gates) {
            check_cancelled();
            process_gate(gate);
        }
    }
}

void QProgProcessor::process_node(const ProgNode& node) {
    switch (node.index()) {
        case 0: process_gate(std::get<QGate>(node)); break;
        case 1: process_circuit(std::get<QCircuit>(node)); break;
        case 2: process_karus(std::get<KrausOp>(node)); break;
        case 3: process_measure(std::get<QMeasure>(node)); break;
        case 4: process_prog(std::get<QProg>(node)); break;
        default: throw std::bad_variant_access();
    }
}

// Nested programs are walked in place with an explicit stack of frames, so
// their nesting needs no deeper call stack and no copy of their nodes: the
// walk holds one frame per level, whatever the programs hold. A list frame
// walks a node list (a plain program's own, or a caller's): circuits go to
// process_circuit, which applies their effective gates, and nested plain
// programs open a frame of their own in their place, as the program's
// expanded nodes would have them. A loop frame runs its body while the
// condition holds.
struct QProgProcessor::WalkFrame {
    const ProgNode* data = nullptr;  // nodes of a program or list that outlives the walk
    std::size_t size = 0;
    std::size_t next = 0;
    bool backward = false;
    const QProg* loop = nullptr;
    std::vector<std::size_t> cbits;
    std::size_t runs = 0;
    bool started = false;
};

namespace {

bool all_true(const std::vector<bool>& values) {
    return std::all_of(values.begin(), values.end(), [](bool v) { return v; });
}

}  // namespace

const QProg* QProgProcessor::taken_branch(const QProg& prog) {
    const std::vector<BranchExp>& branches = prog.branch_exps();
    for (std::size_t i = 0; i < branches.size(); ++i) {
        bool taken = branches[i].is_else;
        if (!taken) {
            const std::vector<std::size_t> cbits(branches[i].cbits.begin(), branches[i].cbits.end());
            taken = all_true(get_cbit_vals(cbits));
        }
        if (taken) return &std::get<QProg>(prog.nodes().at(i));
    }
    return nullptr;
}

void QProgProcessor::push_prog(std::vector<WalkFrame>& frames, const QProg* prog) {
    while (prog != nullptr && prog->kind() == PROG_CONDITIONAL) prog = taken_branch(*prog);
    if (prog == nullptr) return;
    WalkFrame frame;
    if (prog->kind() == PROG_LOOP) {
        if (prog->nodes().empty()) return;
        frame.loop = prog;
        if (prog->loop_condition())
            frame.cbits.assign(prog->loop_condition()->begin(), prog->loop_condition()->end());
    } else {
        frame.data = prog->nodes().data();
        frame.size = prog->nodes().size();
    }
    frames.push_back(std::move(frame));
}

void QProgProcessor::walk(std::vector<WalkFrame>& frames) {
    while (!frames.empty()) {
        WalkFrame& frame = frames.back();
        if (frame.loop != nullptr) {
            if (frame.started && ++frame.runs == kMaxLoopTimes) {
                throw std::runtime_error(
                    "Warrning: The loop body of qwhile node has been processed max_loop_times(" +
                    std::to_string(kMaxLoopTimes) + ").");
            }
            if (!all_true(get_cbit_vals(frame.cbits))) {
                frames.pop_back();
                continue;
            }
            check_cancelled();
            frame.started = true;
            push_prog(frames, &std::get<QProg>(frame.loop->nodes().front()));
            continue;
        }
        if (frame.next == frame.size) {
            frames.pop_back();
            continue;
        }
        check_cancelled();
        const std::size_t i = frame.next++;
        const ProgNode& node = frame.data[frame.backward ? frame.size - 1 - i : i];
        if (const auto* prog = std::get_if<QProg>(&node))
            push_prog(frames, prog);
        else
            process_node(node);
    }
}

void QProgProcessor::process_operations(const ProgNodes& nodes, bool backward) {
    std::vector<WalkFrame> frames(1);
    frames.back().data = nodes.data();
    frames.back().size = nodes.size();
    frames.back().backward = backward;
    walk(frames);
}

void QProgProcessor::process_prog(const QProg& prog) {
    std::vector<WalkFrame> frames;
    push_prog(frames, &prog);
    walk(frames);
}

void QProgProcessor::process_branch(const QProg& prog) {
    if (const QProg* taken = taken_branch(prog)) process_prog(*taken);
}

void QProgProcessor::process_qwhile(const QProg& prog) {
    if (prog.nodes().empty()) return;
    std::vector<WalkFrame> frames(1);
    frames.back().loop = &prog;
    if (prog.loop_condition())
        frames.back().cbits.assign(prog.loop_condition()->begin(), prog.loop_condition()->end());
    walk(frames);
}

void QProgProcessor::pre_process_operations(const ProgNodes& nodes) {
    for (const ProgNode& node : nodes) {
        if (!m_walk.measure_at_end) return;
        check_cancelled();
        pre_process_node(node);
    }
}

void QProgProcessor::pre_process_gate(const QGate& gate) {
    const auto measured = [this](std::size_t q) { return contains(m_walk.measured_qubits, q); };
    const QubitVector qubits = gate.qubits();
    if (std::any_of(qubits.begin(), qubits.end(), measured) ||
        std::any_of(m_walk.control_stack.begin(), m_walk.control_stack.end(), measured)) {
        m_walk.measure_at_end = false;
    }
}

void QProgProcessor::pre_process_circuit(const QCircuit& circuit) {
    // The effective gates carry the circuit's controls; the dagger plays no part.
    for (const QGate& gate : circuit.expanded_gates(false)) {
        if (!m_walk.measure_at_end) return;
        check_cancelled();
        pre_process_gate(gate);
    }
}

void QProgProcessor::pre_process_measure(const QMeasure& measure) {
    const std::size_t qubit = measure.qubit();
    const std::size_t cbit = measure.cbit().index;
    auto it = std::find(m_walk.measure_cbits.begin(), m_walk.measure_cbits.end(), cbit);
    if (it != m_walk.measure_cbits.end()) {
        m_walk.measure_qubits[std::size_t(it - m_walk.measure_cbits.begin())] = qubit;
    } else {
        m_walk.measure_qubits.push_back(qubit);
        m_walk.measure_cbits.push_back(cbit);
    }
    if (!contains(m_walk.measured_qubits, qubit)) m_walk.measured_qubits.push_back(qubit);
}

void QProgProcessor::pre_process_prog(const QProg& prog) {
    if (prog.kind() == PROG_PLAIN) {
        pre_process_operations(prog.expanded_nodes());
    } else {
        // A single run records measurements without writing classical bits, so
        // conditions could only read bits never written: such a program runs
        // shot by shot.
        m_walk.measure_at_end = false;
    }
}

void QProgProcessor::reset_walk_state(bool measure_at_end) {
    m_walk.is_dagger = false;
    m_walk.measure_at_end = measure_at_end;
    m_walk.control_stack.clear();
    m_walk.measure_qubits.clear();
    m_walk.measure_cbits.clear();
    m_walk.measured_qubits.clear();
}

ProgNodes QProgProcessor::nodes_to_walk(const QProg& prog) {
    if (prog.kind() == PROG_PLAIN) return prog.expanded_nodes();
    return ProgNodes{ProgNode(prog)};
}

std::vector<std::size_t> QProgProcessor::measured_cbits(const QProg& prog) {
    std::vector<std::size_t> cbits;
    any_nested_program(prog, [&](const QProg& current) {
        for (const ProgNode& node : current.nodes()) {
            check_cancelled();
            if (const auto* measure = std::get_if<QMeasure>(&node))
                cbits.push_back(measure->cbit().index);
        }
        return false;
    });
    std::sort(cbits.begin(), cbits.end());
    cbits.erase(std::unique(cbits.begin(), cbits.end()), cbits.end());
    return cbits;
}

}  // namespace Tavro3
