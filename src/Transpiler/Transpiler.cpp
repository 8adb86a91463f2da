// Transpiler::transpile: arguments checked, program to DAG, passes in order,
// DAG back to a program.
#include "Transpiler/Transpiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <variant>
#include <set>
#include <stdexcept>
#include <utility>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/ControlFlowParts.h"
#include "Core/QuantumCircuit/GateQubits.h"
#include "Transpiler/BasicTranslationPass.h"
#include "Transpiler/ChipTopology.h"
#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/LayoutRestore.h"
#include "Transpiler/ListText.h"
#include "Transpiler/RoutingPass.h"
#include "Transpiler/TranspilationParameter.h"

namespace Tavro3 {

namespace {

// transpile checks its arguments, builds one TranspilationParameter, and either runs a program
// without control flow through run_segment or fixes one layout for the whole program and passes it
// to transpile_flow. run_segment turns a program into a DAG and runs m_run_list's passes in order.
// It may append SWAPs that restore the starting layout, converts back directly or through basic
// translation, and reattaches each measurement's source readout matrix. The passes are reached
// through pointers into the object's own m_passes, and each call resets the routing pass's
// no_topology flag.
std::vector<int> basic_gate_types_of(const std::vector<std::string>& basic_gates) {
    const auto& table = gate_name_to_type();
    std::vector<int> types;
    for (const std::string& name : basic_gates) {
        // An unknown name throws with the whole list in the message. Order and duplicates of known
        // names are kept.
        const auto found = table.find(name);
        if (found == table.end())
            throw std::runtime_error(fmt::format("Transpiler: unsupported basic gate '{}'. basic_gates={}.",
                                                 name, to_list_text(basic_gates)));
        types.push_back(static_cast<int>(found->second));
    }
    return types;
}

// Requires one mapping entry per program qubit, every physical qubit on some topology edge, every
// logical qubit in the program, and no physical qubit used twice.
void check_init_mapping(QProg& prog, const std::vector<std::vector<int>>& topology_edges,
                        const std::unordered_map<int, int>& init_mapping) {
    const QubitVector used = prog.qubits();
    const std::vector<std::size_t> qubits(used.begin(), used.end());
    if (init_mapping.size() != qubits.size())
        throw std::runtime_error(fmt::format(
            "Transpiler.transpile: init_mapping size mismatch. init_mapping_size={}, prog_qubits={}.",
            init_mapping.size(), to_list_text(qubits)));
    // The physical qubits are the endpoints of the given edges, so a qubit that appears in no edge
    // is refused.
    std::set<int> physical;
    for (const auto& edge : topology_edges) physical.insert(edge.begin(), edge.end());
    std::unordered_map<int, int> logical_of;  // physical qubit -> the logical qubit sent there
    for (const auto& [logical, phys] : init_mapping) {
        if (physical.count(phys) == 0)
            throw std::runtime_error(fmt::format(
                "Transpiler.transpile: physical qubit is not in chip topology. physical_qubit={}, "
                "topology_edges={}.",
                phys, to_list_text(topology_edges)));
        // The negative test comes first, so the size_t cast cannot wrap a negative label into a
        // valid one.
        if (logical < 0 || std::find(qubits.begin(), qubits.end(), std::size_t(logical)) == qubits.end())
            throw std::runtime_error(fmt::format(
                "Transpiler.transpile: logical qubit is not in program. logical_qubit={}, prog_qubits={}.",
                logical, to_list_text(qubits)));
        // emplace fails when the physical qubit is already taken. For {0:5, 1:5}, the message
        // reports logical_qubits=[0,1] whatever order the unordered_map visits them in.
        const auto [it, fresh] = logical_of.emplace(phys, logical);
        if (!fresh)
            throw std::runtime_error(fmt::format(
                "Transpiler.transpile: physical qubit is mapped twice. physical_qubit={}, "
                "logical_qubits=[{},{}].",
                phys, std::min(it->second, logical), std::max(it->second, logical)));
    }
}

// Measurements leave the DAG as (qubit, classical bit) and routing may move
// their qubit: give each one back the readout matrix of the source measurement
// of the same classical bit, in program order.
QProg with_source_readouts(QProg result, const QProg& source) {
    // Queues are keyed by classical bit index, so a bit measured twice gets its readouts back in
    // turn.
    std::map<std::uint64_t, std::deque<ReadoutMatrix>> readouts;
    bool any = false;
    for (const ProgNode& node : source.flattened_nodes()) {
        check_cancelled();
        if (const auto* m = std::get_if<QMeasure>(&node)) {
            readouts[m->cbit().index].push_back(m->readout_matrix());
            any = true;
        }
    }
    // Without measurements the result is handed back as it is, not copied.
    if (!any) return result;
    QProg out;
    for (const ProgNode& node : result.nodes()) {
        check_cancelled();
        const auto* m = std::get_if<QMeasure>(&node);
        auto found = m ? readouts.find(m->cbit().index) : readouts.end();
        // Other nodes pass through unchanged, as do measurements of a bit the source never
        // measured and measurements left after that bit's queue runs out.
        if (found == readouts.end() || found->second.empty()) {
            out.append(node);
            continue;
        }
        QMeasure restored(*m);
        restored.set_readout_matrix(found->second.front());
        found->second.pop_front();
        out.append(restored);
    }
    return out;
}

// Whether every qubit of every gate but a barrier has a place under the DAG's
// layout and every two-qubit gate sits on an edge of the chip there.
bool on_chip_edges(const DAGQCircuit& dag, const ChipTopology& chip) {
    // A qubit that has no place in the layout maps to -1, which fails the check below.
    const auto place = [&](Qubit q) {
        const auto it = dag.layout.find(int(q));
        return it == dag.layout.end() ? -1 : it->second;
    };
    for (const DAGVertex& v : dag.vertices) {
        if (v.gate.gate_type() == GateType::BARRIER) continue;
        const QubitVector qs = v.gate.qubits();
        // A gate on zero qubits or on more than two qubits makes the check fail, so routing then
        // runs as usual.
        if (qs.empty() || qs.size() > 2) return false;
        const int a = place(qs[0]), b = qs.size() == 2 ? place(qs[1]) : a;
        if (a < 0 || b < 0 || chip.physical_qubits.count(a) == 0 || chip.physical_qubits.count(b) == 0)
            return false;
        // Distances are indexed by physical qubit, and a distance of 1 marks neighbours on the
        // chip.
        if (qs.size() == 2 && chip.distances[std::size_t(a)][std::size_t(b)] != 1) return false;
    }
    return true;
}

}  // namespace

Transpiler::Transpiler() : m_run_list(default_run_list(m_passes)) {}

Transpiler::~Transpiler() { m_run_list.clear(); }

// The passes run in this order: init, pre-optimization, layout, routing, post-optimization.
std::vector<TranspilationPass*> Transpiler::default_run_list(DefaultTranspilationPasses& passes) {
    return {&passes.init_pass, &passes.pre_optimization_pass, &passes.layout_pass, &passes.routing_pass,
            &passes.post_optimization_pass};
}

QProg Transpiler::transpile(QProg prog, const std::vector<std::vector<int>>& topology_edges,
                            const std::unordered_map<int, int>& init_mapping,
                            const unsigned int& optimization_level,
                            const std::vector<std::string>& basic_gates) {
    check_gate_qubits(prog);
    const std::vector<int> basic_gate_types = basic_gate_types_of(basic_gates);
    check_topology_edges(topology_edges, "Transpiler.transpile");
    // The passes size their tables by the largest program qubit.
    for (Qubit q : prog.qubits())
        if (q >= Qubit(kQubitLabelLimit))
            throw std::runtime_error(fmt::format(
                "Transpiler.transpile: program qubit beyond the label limit. qubit={}, limit={}.",
                q, kQubitLabelLimit - 1));
    CallSetup setup;
    if (!init_mapping.empty()) {
        check_init_mapping(prog, topology_edges, init_mapping);
        setup.layout = init_mapping;
    }
    const int level = static_cast<int>(optimization_level);
    for (TranspilationPass* pass : m_run_list)
        if (auto* routing = dynamic_cast<RoutingPass*>(pass)) routing->no_topology = topology_edges.empty();

    // Only programs without control flow at level 2 or above get the "decay" routing method.
    const bool plain = !holds_control_flow(prog);
    // One parameter record, and so one set of chip tables, for every segment
    // and body of the call.
    const TranspilationParameter param(topology_edges, "default", "default",
                                       plain && level >= 2 ? "decay" : "default", "default", "default", "default",
                                       level, basic_gate_types, FidelityData());
    // setup.param points to a local, so it is valid only during this call.
    setup.param = &param;
    if (plain) {
        QProg result = run_segment(prog, setup, false);
        result.set_run_per_shot(prog.run_per_shot());
        return result;
    }

    // With a topology but no init_mapping, one layout is computed up front. fixed_layout then
    // makes every segment start from it.
    if (!topology_edges.empty() && setup.layout.empty()) setup.layout = whole_program_layout(prog, setup);
    setup.fixed_layout = true;
    QProg result;
    // A PROG_PLAIN program's result is used directly; any other kind is appended inside a fresh
    // program. run_per_shot is kept if either program sets it.
    if (prog.kind() == PROG_PLAIN)
        result = transpile_flow(prog, setup, false);
    else
        result.append(transpile_flow(prog, setup, true));
    result.set_run_per_shot(result.run_per_shot() || prog.run_per_shot());
    return result;
}

QProg Transpiler::run_segment(const QProg& segment, const CallSetup& setup, bool restore) {
    const TranspilationParameter& param = *setup.param;
    DAGQCircuit dag;
    // The layout is set before from_qprog reads the segment.
    if (!setup.layout.empty()) dag.set_layout(setup.layout);
    dag.from_qprog(segment, false);
    // The edges the first pass works on.
    dag.build();

    for (TranspilationPass* pass : m_run_list) {
        // This is tested only just before the routing pass, on the DAG as the earlier passes left
        // it.
        if (setup.fixed_layout && dynamic_cast<RoutingPass*>(pass) != nullptr && !dag.layout.empty() &&
            on_chip_edges(dag, param.chip_topology))
            dag.layout_complete = true;  // no SWAP needed: relabelled only
        pass->run(dag, param);
    }
    // Appended SWAPs bring qubits from the final layout back to the starting one, so the next
    // segment can start where this one did.
    if (restore && !setup.layout.empty())
        for (const auto& [a, b] : restoring_swaps(param.chip_topology, dag.layout, setup.layout))
            dag.append_gate(SWAP(Qubit(a), Qubit(b)));

    QProg result;
    const std::vector<int>& basic_gate_types = param.basic_gate_types;
    // With no basic gate types, the DAG's gates come back untranslated.
    if (basic_gate_types.empty()) {
        result = dag.to_qprog();
    } else {
        const BasicTranslationPass translation("default", 1);
        std::vector<QGate> gates = dag.gates();
        GateTypeSet types;
        std::size_t wide = 0, max_qubit = 0;
        for (QGate& gate : gates) {
            check_cancelled();
            // Controlled forms are lowered before their types are collected. wide counts gates
            // whose type number is 28 or above, and max_qubit is the largest qubit label seen.
            BasicTranslationPass::lower_controlled_gate(gate);
            types.insert(static_cast<int>(gate.gate_type()));
            if (static_cast<int>(gate.gate_type()) >= 28) ++wide;
            for (Qubit q : gate.qubits()) max_qubit = std::max<std::size_t>(max_qubit, q);
        }
        translation.translate_to_prog(gates, result, types, max_qubit, wide, param.optimization_level,
                                      basic_gate_types);
    }
    // Readouts are looked up in the segment, so readouts from other segments never mix in.
    return with_source_readouts(std::move(result), segment);
}

}  // namespace Tavro3
