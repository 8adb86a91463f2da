// Programs with conditional and loop parts: segments between the parts, the
// parts' bodies transpiled in place, and one layout for the whole program.
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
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
    for (const ProgNode& node : prog.nodes()) {
        if (const auto* gate = std::get_if<QGate>(&node)) {
            out.append(*gate);
        } else if (const auto* circuit = std::get_if<QCircuit>(&node)) {
            for (const QGate& g : circuit->expanded_gates(false)) out.append(g);
        } else if (const auto* m = std::get_if<QMeasure>(&node)) {
            out.append(*m);
        } else if (const auto* child = std::get_if<QProg>(&node)) {
            collect_every_path(*child, out);
        }
    }
}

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

QProg Transpiler::transpile_flow(const QProg& prog, const CallSetup& setup, bool restore_at_end,
                                 const std::string& where) {
    if (prog.kind() == PROG_CONDITIONAL) {
        std::vector<QProg> bodies;
        for (std::size_t b = 0; b < prog.nodes().size(); ++b)
            bodies.push_back(transpile_flow(std::get<QProg>(prog.nodes()[b]), setup, true,
                                            fmt::format("branch {} of {}", b, where)));
        return QProg::make_conditional(prog.branch_exps(), std::move(bodies));
    }
    if (prog.kind() == PROG_LOOP) {
        // A loop without a body does nothing whatever its condition: kept as it is.
        if (prog.nodes().empty()) return prog;
        QProg body = transpile_flow(std::get<QProg>(prog.nodes().front()), setup, true,
                                    fmt::format("the body of {}", where));
        return QProg::make_loop(prog.loop_condition().value_or(std::vector<std::uint64_t>{}), std::move(body));
    }
    // Plain: nested plain programs are walked in place, so every conditional
    // or loop part met ends the segment before it.
    QProg out, segment;
    const auto walk = [&](const auto& self, const QProg& plain, const std::string& name) -> void {
        const std::vector<ProgNode>& nodes = plain.nodes();
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            check_cancelled();
            const ProgNode& node = nodes[i];
            if (std::holds_alternative<KrausOp>(node))
                throw std::runtime_error(fmt::format(
                    "DAGQCircuit.from_qprog: unsupported node in program. node=Kraus, position={}, where=node {} "
                    "of {}.",
                    segment.flattened_nodes().size(), i, name));
            const auto* part = std::get_if<QProg>(&node);
            if (part == nullptr) {
                segment.append(node);
                continue;
            }
            if (part->kind() == PROG_PLAIN) {
                self(self, *part, fmt::format("the plain program at node {} of {}", i, name));
                continue;
            }
            if (!segment.nodes().empty()) out.append(run_segment(segment, setup, true));
            segment = QProg();
            const char* kind = part->kind() == PROG_LOOP ? "the loop" : "the conditional";
            out.append(transpile_flow(*part, setup, true, fmt::format("{} at node {} of {}", kind, i, name)));
        }
    };
    walk(walk, prog, where);
    if (!segment.nodes().empty()) out.append(run_segment(segment, setup, restore_at_end));
    out.set_run_per_shot(out.run_per_shot() || prog.run_per_shot());
    return out;
}

}  // namespace Tavro3
