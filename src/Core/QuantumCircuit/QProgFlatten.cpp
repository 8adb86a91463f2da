// Flat views of a program: gate collection, node expansion and flattening,
// measurements, conversion to a circuit, and the fusability query.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/QProg.h"

namespace Tavro3 {

namespace {

// Walks `nodes` in order with an explicit stack, descending into each nested
// program for which descend(program) is true in its place; every other node
// goes to visit(node, nested), `nested` telling whether it lies inside such a
// program. Stops when visit returns false. A node without a value fails with
// the standard "bad variant access" error.
template <class Descend, class Visit>
bool walk_nodes(const ProgNodes& nodes, Descend&& descend, Visit&& visit) {
    std::vector<std::pair<const ProgNodes*, std::size_t>> pending{{&nodes, 0}};
    while (!pending.empty()) {
        auto& [list, next] = pending.back();
        if (next == list->size()) {
            pending.pop_back();
            continue;
        }
        check_cancelled();
        const ProgNode& node = (*list)[next++];
        if (node.valueless_by_exception()) throw std::bad_variant_access();
        if (const auto* child = std::get_if<QProg>(&node); child != nullptr && descend(*child)) {
            pending.emplace_back(&child->nodes(), 0);
            continue;
        }
        if (!visit(node, pending.size() > 1)) return false;
    }
    return true;
}

bool is_plain(const QProg& prog) { return prog.kind() == PROG_PLAIN; }

void append_circuit_gates(ProgNodes& out, const QCircuit& circuit) {
    std::vector<QGate> gates = circuit.expanded_gates(false);
    if (out.capacity() - out.size() < gates.size()) out.reserve(std::max(out.size() + gates.size(), 2 * out.size()));
    for (auto& gate : gates) {
        check_cancelled();
        out.emplace_back(std::in_place_index<0>, std::move(gate));
    }
}

}  // namespace

// Flattening with an explicit stack: a frame fills one output node list from
// one source node list. An inlining frame copies gates, measurements and
// Kraus nodes, expands circuits, and opens a frame of its own output for a
// plain nested program; a conditional or loop program becomes a new program
// node whose frame takes its children. A children frame appends the
// flattening of each nested program of a conditional or loop program. A
// frame writes into a node of its parent's output only while the parent
// appends nothing, so the node stays where it is.
class QProgFlattener {
public:
    void fill(ProgNodes& out, const QProg& source, bool children) {
        m_frames.push_back(Frame{&out, &source.nodes(), 0, children});
        while (!m_frames.empty()) {
            Frame& frame = m_frames.back();
            if (frame.next == frame.nodes->size()) {
                m_frames.pop_back();
                continue;
            }
            check_cancelled();
            const ProgNode& node = (*frame.nodes)[frame.next++];
            if (node.valueless_by_exception()) throw std::bad_variant_access();
            ProgNodes& target = *frame.out;
            const auto* child = std::get_if<QProg>(&node);
            if (frame.children) {
                if (child == nullptr) throw std::bad_variant_access();
                open(target, *child);
            } else if (child == nullptr) {
                if (const auto* circuit = std::get_if<QCircuit>(&node))
                    append_circuit_gates(target, *circuit);
                else
                    target.push_back(node);
            } else if (is_plain(*child)) {
                m_frames.push_back(Frame{&target, &child->nodes(), 0, false});
            } else {
                target.emplace_back(std::in_place_index<4>, shell_of(*child));
                m_frames.push_back(Frame{&std::get<QProg>(target.back()).m_nodes, &child->nodes(), 0, true});
            }
        }
    }

    // A conditional or loop program without its nodes, as its flattening
    // starts: a new program assigned the source's name, kind, conditions,
    // shot-by-shot flag and cache.
    static QProg shell_of(const QProg& source) {
        QProg result;
        result = QProg(source, QProg::ShallowCopy{});
        return result;
    }

    // A new plain program, as the flattening of plain `source` starts.
    static QProg plain_result_of(const QProg& source) {
        QProg result;
        // The nodes are no deeper than the source's own.
        result.m_nesting_depth = source.m_nesting_depth;
        result.m_qubit_cache.set_up_to_date(false);
        // A flattened program runs the way its source runs.
        result.m_run_per_shot = source.m_run_per_shot;
        return result;
    }

private:
    struct Frame {
        ProgNodes* out;
        const ProgNodes* nodes;
        std::size_t next;
        bool children;
    };

    // Appends the flattening of `source` to `target` and opens its frame.
    void open(ProgNodes& target, const QProg& source) {
        const bool plain = is_plain(source);
        target.emplace_back(std::in_place_index<4>, plain ? plain_result_of(source) : shell_of(source));
        m_frames.push_back(Frame{&std::get<QProg>(target.back()).m_nodes, &source.nodes(), 0, !plain});
    }

    std::vector<Frame> m_frames;
};

std::vector<QGate> collect_node_gates(const ProgNodes& nodes, bool only_two_qubit) {
    std::vector<QGate> gates;
    // Every kind alike: all branches and loop bodies contribute.
    walk_nodes(
        nodes, [](const QProg&) { return true; },
        [&](const ProgNode& node, bool) {
            if (const auto* gate = std::get_if<QGate>(&node)) {
                if (!only_two_qubit || gate->qubits_num() == 2) gates.push_back(*gate);
            } else if (const auto* circuit = std::get_if<QCircuit>(&node)) {
                circuit->append_expanded_gates(gates, only_two_qubit);
            }
            return true;
        });
    return gates;
}

std::vector<QGate> QProg::expanded_gates(bool only_two_qubit) const {
    return collect_node_gates(m_nodes, only_two_qubit);
}

ProgNodes QProg::expanded_nodes() const {
    if (m_kind != PROG_PLAIN) return m_nodes;
    ProgNodes result;
    result.reserve(m_nodes.size());
    // Circuits become gate nodes and plain programs are inlined; conditional
    // and loop programs stay as they are.
    walk_nodes(m_nodes, is_plain, [&](const ProgNode& node, bool) {
        if (const auto* circuit = std::get_if<QCircuit>(&node))
            append_circuit_gates(result, *circuit);
        else
            result.push_back(node);
        return true;
    });
    return result;
}

ProgNodes QProg::flattened_nodes() const {
    ProgNodes result;
    result.reserve(m_nodes.size());
    QProgFlattener().fill(result, *this, false);
    return result;
}

QProg QProg::flatten() const {
    if (m_kind == PROG_PLAIN) {
        QProg result = QProgFlattener::plain_result_of(*this);
        QProgFlattener().fill(result.m_nodes, *this, false);
        return result;
    }
    // Conditional or loop: same name, kind, conditions and cache; each child
    // program flattened in its place (it uses the same qubits).
    QProg result = QProgFlattener::shell_of(*this);
    result.m_nodes.reserve(m_nodes.size());
    QProgFlattener().fill(result.m_nodes, *this, true);
    return result;
}

ProgNodes QProg::measures() const {
    ProgNodes result;
    for (const auto& node : m_nodes) {
        if (node.index() == 3) result.push_back(node);
    }
    return result;
}

QCircuit QProg::to_circuit() const {
    QCircuit circuit;
    for (auto& gate : expanded_gates(false)) {
        check_cancelled();
        circuit.append(std::move(gate));
    }
    return circuit;
}

namespace {

bool fusable_walk(const QProg& prog) {
    // Nested plain programs are walked in their place, in running order;
    // false as soon as something would not survive fusion unchanged.
    std::unordered_set<Qubit> measured;
    const auto gate_ok = [&](const QGate& gate) {
        const auto qs = gate.qubits();
        return std::none_of(qs.begin(), qs.end(), [&](Qubit q) { return measured.count(q) > 0; });
    };
    return walk_nodes(prog.nodes(), is_plain, [&](const ProgNode& node, bool nested) {
        if (const auto* gate = std::get_if<QGate>(&node)) return gate_ok(*gate);
        if (const auto* circuit = std::get_if<QCircuit>(&node)) {
            for (const auto& g : circuit->expanded_gates(false))
                if (!gate_ok(g)) return false;
            return true;
        }
        if (const auto* m = std::get_if<QMeasure>(&node)) {
            // Fusion keeps only the program's own measurements.
            if (nested) return false;
            measured.insert(m->qubit());
            return true;
        }
        // A Kraus node, or a conditional or loop program.
        return false;
    });
}

}  // namespace

bool QProg::is_fusable() const {
    if (m_kind != PROG_PLAIN) return false;
    return fusable_walk(*this);
}

}  // namespace Tavro3
