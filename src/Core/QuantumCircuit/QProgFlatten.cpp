// Flat views of a program: gate collection, node expansion and flattening,
// measurements, conversion to a circuit, and the fusability query.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "Core/QuantumCircuit/QProg.h"

namespace Tavro3 {

namespace {

// Visits one node; a node left without a value by a failed assignment fails
// with the standard "bad variant access" error.
template <class Visitor>
void visit_node(const ProgNode& node, Visitor&& visitor) {
    if (node.valueless_by_exception()) throw std::bad_variant_access();
    std::visit(std::forward<Visitor>(visitor), node);
}

// Appends every gate of a node, circuits expanded, measurements and Kraus nodes skipped.
struct GateCollector {
    std::vector<QGate>& out;
    bool only_two_qubit;

    void operator()(const QGate& gate) const {
        if (!only_two_qubit || gate.qubits_num() == 2) out.push_back(gate);
    }
    void operator()(const QCircuit& circuit) const {
        auto gates = circuit.expanded_gates(only_two_qubit);
        out.insert(out.end(), std::make_move_iterator(gates.begin()),
                   std::make_move_iterator(gates.end()));
    }
    void operator()(const KrausOp&) const {}
    void operator()(const QMeasure&) const {}
    void operator()(const QProg& prog) const {
        // Every kind alike: all branches and loop bodies contribute.
        for (const auto& node : prog.nodes()) visit_node(node, *this);
    }
};

void append_circuit_gates(std::vector<ProgNode>& out, const QCircuit& circuit) {
    for (auto& gate : circuit.expanded_gates(false)) {
        out.emplace_back(std::in_place_index<0>, std::move(gate));
    }
}

// Circuits become gate nodes and plain programs are inlined. Conditional and
// loop programs stay as they are, or, when `flatten_nested` is set, are
// flattened inside.
struct NodeExpander {
    std::vector<ProgNode>& out;
    bool flatten_nested;

    void operator()(const QGate& gate) const { out.emplace_back(std::in_place_index<0>, gate); }
    void operator()(const QCircuit& circuit) const { append_circuit_gates(out, circuit); }
    void operator()(const KrausOp& kraus) const { out.emplace_back(std::in_place_index<2>, kraus); }
    void operator()(const QMeasure& m) const { out.emplace_back(std::in_place_index<3>, m); }
    void operator()(const QProg& prog) const {
        if (prog.kind() == PROG_PLAIN) {
            auto nodes = flatten_nested ? prog.flattened_nodes() : prog.expanded_nodes();
            out.insert(out.end(), std::make_move_iterator(nodes.begin()),
                       std::make_move_iterator(nodes.end()));
        } else if (flatten_nested) {
            out.emplace_back(std::in_place_index<4>, prog.flatten());
        } else {
            out.emplace_back(std::in_place_index<4>, prog);
        }
    }
};

}  // namespace

std::vector<QGate> collect_node_gates(const std::vector<ProgNode>& nodes, bool only_two_qubit) {
    std::vector<QGate> gates;
    const GateCollector collector{gates, only_two_qubit};
    for (const auto& node : nodes) visit_node(node, collector);
    return gates;
}

std::vector<QGate> QProg::expanded_gates(bool only_two_qubit) const {
    return collect_node_gates(m_nodes, only_two_qubit);
}

std::vector<ProgNode> QProg::expanded_nodes() const {
    if (m_kind != PROG_PLAIN) return m_nodes;
    std::vector<ProgNode> result;
    result.reserve(m_nodes.size());
    const NodeExpander expander{result, false};
    for (const auto& node : m_nodes) visit_node(node, expander);
    return result;
}

std::vector<ProgNode> QProg::flattened_nodes() const {
    std::vector<ProgNode> result;
    result.reserve(m_nodes.size());
    const NodeExpander flattener{result, true};
    for (const auto& node : m_nodes) visit_node(node, flattener);
    return result;
}

QProg QProg::flatten() const {
    QProg result;
    if (m_kind == PROG_PLAIN) {
        auto nodes = flattened_nodes();
        // The nodes are no deeper than this program's own.
        result.m_nesting_depth = m_nesting_depth;
        for (auto& node : nodes) result.m_nodes.push_back(std::move(node));
        result.m_qubit_cache.set_up_to_date(false);
        // A flattened program runs the way its source runs.
        result.m_run_per_shot = m_run_per_shot;
        return result;
    }
    // Conditional or loop: same name, kind, conditions and cache; each child
    // program flattened in its place (it uses the same qubits).
    result = *this;
    result.m_nodes.clear();
    for (const auto& node : m_nodes) {
        const auto* child = std::get_if<QProg>(&node);
        if (child == nullptr) throw std::bad_variant_access();
        result.m_nodes.emplace_back(std::in_place_index<4>, child->flatten());
    }
    return result;
}

std::vector<ProgNode> QProg::measures() const {
    std::vector<ProgNode> result;
    for (const auto& node : m_nodes) {
        if (node.index() == 3) result.push_back(node);
    }
    return result;
}

QCircuit QProg::to_circuit() const {
    QCircuit circuit;
    for (auto& gate : expanded_gates(false)) circuit.append(std::move(gate));
    return circuit;
}

namespace {

// Walks a plain program in running order; false as soon as something would
// not survive fusion unchanged.
bool fusable_walk(const QProg& prog, bool nested, std::unordered_set<Qubit>& measured) {
    const auto gate_ok = [&](const QGate& gate) {
        const auto qs = gate.qubits();
        return std::none_of(qs.begin(), qs.end(), [&](Qubit q) { return measured.count(q) > 0; });
    };
    for (const auto& node : prog.nodes()) {
        if (node.valueless_by_exception()) throw std::bad_variant_access();
        if (const auto* gate = std::get_if<QGate>(&node)) {
            if (!gate_ok(*gate)) return false;
        } else if (const auto* circuit = std::get_if<QCircuit>(&node)) {
            for (const auto& g : circuit->expanded_gates(false)) {
                if (!gate_ok(g)) return false;
            }
        } else if (std::holds_alternative<KrausOp>(node)) {
            return false;
        } else if (const auto* m = std::get_if<QMeasure>(&node)) {
            // Fusion keeps only the program's own measurements.
            if (nested) return false;
            measured.insert(m->qubit());
        } else {
            const auto& child = std::get<QProg>(node);
            if (child.kind() != PROG_PLAIN || !fusable_walk(child, true, measured)) return false;
        }
    }
    return true;
}

}  // namespace

bool QProg::is_fusable() const {
    if (m_kind != PROG_PLAIN) return false;
    std::unordered_set<Qubit> measured;
    return fusable_walk(*this, false, measured);
}

}  // namespace Tavro3
