// Programs with conditional and loop parts: segments between the parts, the
// parts' bodies transpiled in place, and one layout for the whole program.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/KrausOp.h"
#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/TranspilationParameter.h"
#include "Transpiler/Transpiler.h"

namespace Tavro3 {

namespace {

// Every gate and measurement of the program on any path, bodies included, in
// program order. Kraus nodes carry no interaction and are left out.
void collect_every_path(const QProg& prog, QProg& out) {
    // The programs being read, each with its next node.
    std::vector<std::pair<const QProg*, std::size_t>> pending{{&prog, 0}};
    while (!pending.empty()) {
        auto& [current, next] = pending.back();
        if (next == current->nodes().size()) {
            pending.pop_back();
            continue;
        }
        const ProgNode& node = current->nodes()[next++];
        if (const auto* gate = std::get_if<QGate>(&node)) {
            out.append(*gate);
        } else if (const auto* circuit = std::get_if<QCircuit>(&node)) {
            for (const QGate& g : circuit->expanded_gates(false)) out.append(g);
        } else if (const auto* m = std::get_if<QMeasure>(&node)) {
            out.append(*m);
        } else if (const auto* child = std::get_if<QProg>(&node)) {
            pending.emplace_back(child, 0);
        }
    }
}

// One step from a program down into a nested one.
struct Step {
    enum Kind { Branch, Body, PlainAt, ConditionalAt, LoopAt } kind;
    std::size_t index;  // the branch, or the node the nested program sits at
};

// The place of node `node` below `steps`, innermost first: "node 1 of branch
// 0 of the conditional at node 2 of the program". Its length grows with the
// depth, so it is written only for a message.
std::string place_text(const std::vector<Step>& steps, std::size_t node) {
    std::string text = fmt::format("node {}", node);
    auto out = std::back_inserter(text);
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        switch (step->kind) {
            case Step::Branch: fmt::format_to(out, " of branch {}", step->index); break;
            case Step::Body: text += " of the body"; break;
            case Step::PlainAt: fmt::format_to(out, " of the plain program at node {}", step->index); break;
            case Step::ConditionalAt: fmt::format_to(out, " of the conditional at node {}", step->index); break;
            case Step::LoopAt: fmt::format_to(out, " of the loop at node {}", step->index); break;
        }
    }
    return text + " of the program";
}

bool is_flow_part(const QProg& prog) { return prog.kind() == PROG_CONDITIONAL || prog.kind() == PROG_LOOP; }

// A program being transpiled. A conditional or loop collects its transpiled
// branches or body in `bodies`. Any other program is read with its nested
// plain programs in place: `walk` holds the programs being read, each with
// its next node, `segment` the nodes since the last conditional or loop part
// and `out` the result so far.
struct FlowFrame {
    const QProg* prog = nullptr;
    bool restore_at_end = true;
    std::vector<std::pair<const QProg*, std::size_t>> walk;
    QProg out, segment;
    std::vector<QProg> bodies;
};

}  // namespace

std::unordered_map<int, int> Transpiler::whole_program_layout(const QProg& prog, const CallSetup& setup) {
    QProg every_path;
    collect_every_path(prog, every_path);
    DAGQCircuit dag;
    dag.from_qprog(every_path, false);
    dag.build();
    const TranspilationParameter& param = *setup.param;
    // The wide gates come apart first, as they do in every segment, so that
    // the layout sees the qubits the segments will route.
    m_passes.init_pass.run(dag, param);
    m_passes.layout_pass.run(dag, param);
    if (!dag.layout.empty()) return dag.layout;

    // No embedding: the qubits in ascending order along the largest component.
    std::vector<Qubit> qubits;
    for (const QGate& gate : dag.gates())
        for (Qubit q : gate.qubits()) qubits.push_back(q);
    std::sort(qubits.begin(), qubits.end());
    qubits.erase(std::unique(qubits.begin(), qubits.end()), qubits.end());
    const std::vector<std::int64_t>& path = param.chip_topology.topology_path;
    if (path.size() < qubits.size())
        throw std::runtime_error(fmt::format(
            "RoutingPass: circuit uses more qubits than topology path supports. circuit_qubits_size={}, "
            "topology_path_size={}.",
            qubits.size(), path.size()));
    std::unordered_map<int, int> layout;
    for (std::size_t i = 0; i < qubits.size(); ++i) layout[int(qubits[i])] = int(path[i]);
    return layout;
}

QProg Transpiler::transpile_flow(const QProg& root, const CallSetup& setup, bool restore_at_end) {
    // Every conditional or loop part met ends the segment before it, every
    // branch and loop body is transpiled the same way (ending in the layout
    // again), and each finished program goes to the one that holds it.
    std::vector<FlowFrame> frames;
    std::vector<Step> steps;  // where the program of the top frame sits
    const auto enter = [&frames](const QProg& prog, bool restore) {
        FlowFrame& frame = frames.emplace_back();
        // A frame stays for as long as the levels below it are transpiled:
        // its programs hold no room they do not use, so nesting of any depth
        // costs memory in proportion to what the levels hold.
        frame.out.release_spare_capacity();
        frame.segment.release_spare_capacity();
        frame.prog = &prog;
        frame.restore_at_end = restore;
        if (!is_flow_part(prog)) frame.walk.emplace_back(&prog, 0);
    };
    enter(root, restore_at_end);
    while (true) {
        FlowFrame& frame = frames.back();
        const QProg& prog = *frame.prog;
        QProg finished;
        if (prog.kind() == PROG_CONDITIONAL) {
            const std::size_t branch = frame.bodies.size();
            if (branch < prog.nodes().size()) {
                steps.push_back({Step::Branch, branch});
                enter(std::get<QProg>(prog.nodes()[branch]), true);
                continue;
            }
            finished = QProg::make_conditional(prog.branch_exps(), std::move(frame.bodies));
        } else if (prog.kind() == PROG_LOOP) {
            if (prog.nodes().empty()) {
                // A loop without a body does nothing whatever its condition: kept as it is.
                finished = prog;
            } else if (frame.bodies.empty()) {
                steps.push_back({Step::Body, 0});
                enter(std::get<QProg>(prog.nodes().front()), true);
                continue;
            } else {
                finished = QProg::make_loop(prog.loop_condition().value_or(std::vector<std::uint64_t>{}),
                                            std::move(frame.bodies.front()));
            }
        } else if (!frame.walk.empty()) {
            auto& [plain, next] = frame.walk.back();
            if (next == plain->nodes().size()) {
                frame.walk.pop_back();
                if (!frame.walk.empty()) steps.pop_back();  // leaving a nested plain program
                continue;
            }
            check_cancelled();
            const std::size_t i = next++;
            const ProgNode& node = plain->nodes()[i];
            if (std::holds_alternative<KrausOp>(node))
                throw std::runtime_error(fmt::format(
                    "DAGQCircuit.from_qprog: unsupported node in program. node=Kraus, position={}, where={}.",
                    frame.segment.flattened_nodes().size(), place_text(steps, i)));
            const auto* part = std::get_if<QProg>(&node);
            if (part == nullptr) {
                frame.segment.append(node);
            } else if (part->kind() == PROG_PLAIN) {
                steps.push_back({Step::PlainAt, i});
                frame.walk.emplace_back(part, 0);
            } else {
                if (!frame.segment.nodes().empty()) frame.out.append(run_segment(frame.segment, setup, true));
                frame.segment = QProg();
                frame.segment.release_spare_capacity();
                steps.push_back({part->kind() == PROG_LOOP ? Step::LoopAt : Step::ConditionalAt, i});
                enter(*part, true);
            }
            continue;
        } else {
            if (!frame.segment.nodes().empty())
                frame.out.append(run_segment(frame.segment, setup, frame.restore_at_end));
            frame.out.set_run_per_shot(frame.out.run_per_shot() || prog.run_per_shot());
            finished = std::move(frame.out);
        }
        frames.pop_back();
        if (frames.empty()) return finished;
        steps.pop_back();
        FlowFrame& holder = frames.back();
        if (is_flow_part(*holder.prog))
            holder.bodies.push_back(std::move(finished));
        else
            holder.out.append(std::move(finished));
    }
}

}  // namespace Tavro3
