// The DAG: filling from circuits and programs, edges, editing and reading back.
#include "Transpiler/DAGQCircuit.h"

#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <stdexcept>
#include <utility>
#include <variant>

#include "Core/QuantumCircuit/Cancellation.h"

namespace Tavro3 {

// These are types at or past BARRIER in enum order, or any gate on more than two qubits. build()
// treats every such gate as a cut across all wires.
bool is_wide_gate(const QGate& gate) {
    return static_cast<int>(gate.gate_type()) >= static_cast<int>(GateType::BARRIER) ||
           gate.qubits_num() > 2;
}

// The four projector types. DAGBlocks keeps these out of blocks because they are not unitary.
bool is_projector_gate(const QGate& gate) {
    const GateType t = gate.gate_type();
    return t == GateType::P0 || t == GateType::P1 || t == GateType::P00 || t == GateType::P11;
}

// The index gets room for 5000 vertices up front.
DAGQCircuit::DAGQCircuit() { vertex_index.reserve(5000); }

// The index is sized to next_id and filled with nulls, so ids of removed vertices stay null in the
// copy. Every vertex is created first so that the second pass can map any edge target through the
// index to the copy's own vertex.
DAGQCircuit::DAGQCircuit(const DAGQCircuit& other)
    : vertex_index(other.next_id, nullptr),
      next_id(other.next_id),
      cached_circuit(other.cached_circuit),
      circuit_stale(other.circuit_stale),
      layout(other.layout),
      m_source_measures(other.m_source_measures) {
    for (const DAGVertex& v : other.vertices) {
        DAGVertex& copy = vertices.emplace_back();
        copy.id = v.id;
        copy.gate = v.gate;
        vertex_index[v.id] = &copy;
    }
    auto it = vertices.begin();
    // Both lists are walked in step, and the copy was built in the same order, so `it` is always
    // the copy of `v`.
    for (const DAGVertex& v : other.vertices) {
        for (const DAGVertex* p : v.predecessors) it->predecessors.push_back(vertex_index[p->id]);
        for (const DAGVertex* s : v.successors) it->successors.push_back(vertex_index[s->id]);
        ++it;
    }
}

DAGQCircuit::DAGQCircuit(DAGQCircuit&& other) noexcept = default;

DAGQCircuit& DAGQCircuit::operator=(DAGQCircuit&& other) noexcept {
    // Self-move returns with nothing changed.
    if (this == &other) return *this;
    vertices = std::move(other.vertices);
    next_id = other.next_id;
    vertex_index = std::move(other.vertex_index);
    layout = std::move(other.layout);
    // Taken over, not copied: a move allocates nothing. The source, left
    // without vertices, rebuilds its circuit when asked.
    cached_circuit = std::move(other.cached_circuit);
    circuit_stale = other.circuit_stale;
    other.circuit_stale = true;
    m_source_measures = std::move(other.m_source_measures);
    return *this;
}

DAGQCircuit::~DAGQCircuit() = default;

// Layout and the cached circuit object are kept. Setting the stale flag makes the next circuit()
// rebuild from the now empty list.
void DAGQCircuit::clear() {
    vertex_index.clear();
    vertices.clear();
    measures.clear();
    m_source_measures.clear();
    next_id = 0;
    circuit_stale = true;
}

// Filling and inserting are whole or not at all: new vertices are made in a
// list of their own, with room made in the index for them, and then spliced
// into the vertex list, which cannot fail; so the index names every vertex.

DAGVertex& DAGQCircuit::append_gate(const QGate& gate) {
    // The new id is next_id, and its pointer lands at position vertex_index.size(). The two agree
    // as long as the index holds one slot per id issued.
    std::list<DAGVertex> fresh;
    DAGVertex& v = fresh.emplace_back();
    v.id = next_id;
    v.gate = gate;
    vertex_index.push_back(&v);
    vertices.splice(vertices.end(), fresh);
    ++next_id;
    circuit_stale = true;
    return v;
}

namespace {

// A control listed twice counts once, as the simulator counts it; the
// passes and decompositions then meet each control once.
void drop_repeated_controls(QGate& gate) {
    // If no control repeats, the gate is left untouched. Otherwise the controls are rebuilt
    // keeping first occurrences in order, so {2,5,2} becomes {2,5}.
    const QubitVector& controls = gate.control_list();
    for (auto c = controls.begin(); c != controls.end(); ++c) {
        if (std::find(controls.begin(), c, *c) == c) continue;
        QubitVector distinct;
        for (Qubit q : controls)
            if (std::find(distinct.begin(), distinct.end(), q) == distinct.end()) distinct.push_back(q);
        gate.set_qubits(gate.target_qubits(), distinct);
        return;
    }
}

}  // namespace

// Ids run consecutively from first_id and count only the gates kept. `skip_wide_types` drops types
// at or past BARRIER but keeps gates on more than two qubits. For example, [H, BARRIER, CNOT] from
// id 7 gives H=7 and CNOT=8.
std::list<DAGVertex> DAGQCircuit::make_vertices(const std::vector<QGate>& gates, bool skip_wide_types,
                                                std::uint64_t first_id) {
    std::list<DAGVertex> fresh;
    for (const QGate& gate : gates) {
        check_cancelled();
        if (skip_wide_types && static_cast<int>(gate.gate_type()) >= static_cast<int>(GateType::BARRIER))
            continue;
        DAGVertex& v = fresh.emplace_back();
        v.id = first_id + fresh.size() - 1;
        v.gate = gate;
        drop_repeated_controls(v.gate);
    }
    return fresh;
}

void DAGQCircuit::append_gates(const std::vector<QGate>& gates, bool skip_wide_types) {
    std::list<DAGVertex> fresh = make_vertices(gates, skip_wide_types, next_id);
    // Only the reserve can fail; after it the push_backs and splice cannot, so a throw leaves the
    // DAG as it was.
    vertex_index.reserve(vertex_index.size() + fresh.size());
    for (DAGVertex& v : fresh) vertex_index.push_back(&v);
    next_id += fresh.size();
    vertices.splice(vertices.end(), fresh);
    circuit_stale = true;
}

// Everything is built in locals and then swapped in, so a throw during make_vertices leaves the
// DAG unchanged. Ids restart at 0. `index_room` reserves index slots for later appends. Edges are
// not made, so build() must follow, and `layout` is untouched.
void DAGQCircuit::replace_gates(const std::vector<QGate>& gates, bool skip_wide_types, std::size_t index_room,
                                std::vector<QGate> new_measures, SourceMeasures sources) {
    std::list<DAGVertex> fresh = make_vertices(gates, skip_wide_types, 0);
    std::vector<DAGVertex*> index;
    index.reserve(std::max(index_room, fresh.size()));
    for (DAGVertex& v : fresh) index.push_back(&v);
    vertices.swap(fresh);
    vertex_index.swap(index);
    measures.swap(new_measures);
    m_source_measures.swap(sources);
    next_id = vertex_index.size();
    circuit_stale = true;
}

void DAGQCircuit::from_circuit(const QCircuit& circuit, bool only_two_qubit) {
    // Twice the gate count is reserved so that passes adding gates later do not regrow the index
    // at once.
    const std::vector<QGate> gates = circuit.expanded_gates(only_two_qubit);
    replace_gates(gates, true, 2 * gates.size(), {}, {});
}

namespace {

const char* unsupported_node_name(const ProgNode& node) {
    if (std::holds_alternative<KrausOp>(node)) return "Kraus";
    if (const auto* child = std::get_if<QProg>(&node))
        return child->kind() == PROG_LOOP ? "loop program" : "conditional program";
    return nullptr;
}

}  // namespace

// Each measurement becomes a Measure gate carrying its classical bit index as a parameter. The
// original QMeasure is queued under (qubit, cbit) so that to_qprog can give it back. In pilot mode
// any gate with more than 5 controls throws.
void DAGQCircuit::from_qprog(const QProg& prog, bool pilot_mode) {
    const ProgNodes nodes = prog.flattened_nodes();
    // The DAG holds gates and measurements only: refuse before anything is
    // collected rather than lose a node.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (const char* kind = unsupported_node_name(nodes[i]))
            throw std::runtime_error(fmt::format(
                "DAGQCircuit.from_qprog: unsupported node in program. node={}, position={}.", kind, i));
    }
    std::vector<QGate> gates;
    gates.reserve(nodes.size());
    std::vector<QGate> new_measures;
    SourceMeasures sources;
    // Nodes that are neither gate nor measurement, and that passed the check above, are not
    // collected.
    for (const ProgNode& node : nodes) {
        check_cancelled();
        if (const auto* gate = std::get_if<QGate>(&node)) {
            if (pilot_mode && gate->control_qubits().size() > 5)
                throw std::runtime_error(
                    "DAGQCircuit.from_qprog: too many control qubits for pilot mode. "
                    "control_qubits_size exceeds 5.");
            gates.push_back(*gate);
        } else if (const auto* m = std::get_if<QMeasure>(&node)) {
            const QGate measure(GateType::Measure, {m->qubit()}, {double(m->cbit().index)});
            gates.push_back(measure);
            new_measures.push_back(measure);
            // Two measurements of the same qubit into the same bit queue up in program order.
            sources[{m->qubit(), m->cbit().index}].push_back(*m);
        }
    }
    replace_gates(gates, false, gates.size(), std::move(new_measures), std::move(sources));
}

void DAGQCircuit::set_layout(const std::unordered_map<int, int>& mapping) { layout = mapping; }

void DAGQCircuit::add_edge(DAGVertex& earlier, DAGVertex& later) {
    earlier.successors.push_back(&later);
    later.predecessors.push_back(&earlier);
}

// Edges follow wires: each gate links to the latest gate on each of its one or two qubits. A wide
// gate adds no vertex edges and resets every wire, so nothing after it links to anything before
// it. For example, for H q0 (0), CNOT q0,q1 (1), BARRIER (2), X q1 (3), the only edge is 0→1.
// Edges are cleared first so that build can be repeated.
void DAGQCircuit::build() {
    for (DAGVertex& v : vertices) {
        v.predecessors.clear();
        v.successors.clear();
    }
    // last[q]: id of the latest edge gate on qubit q since the last cut, or -1.
    std::vector<std::int64_t> last(100, -1);
    const auto grow = [&](Qubit q) {
        // `last` grows on demand beyond its first 100 wires; new slots start at -1.
        if (q >= last.size()) last.resize(q + 1, -1);
    };
    for (DAGVertex& v : vertices) {
        check_cancelled();
        if (is_wide_gate(v.gate)) {
            for (Qubit q : v.gate.qubits()) grow(q);
            std::fill(last.begin(), last.end(), -1);
            continue;
        }
        const QubitVector targets = v.gate.target_qubits();
        const QubitVector controls = v.gate.control_qubits();
        // A gate with no qubits at all cannot be placed on a wire.
        if (targets.empty() && controls.empty())
            throw std::runtime_error("DAGQCircuit::build:  Only supports single and double gate");
        // A gate on two qubits: its first target, then its first control or second target.
        const Qubit a = targets.empty() ? controls[0] : targets[0];
        // A one-qubit gate uses a single wire, so b equals a.
        const bool two = v.gate.qubits_num() == 2;
        const Qubit b = !two ? a : (!controls.empty() && !targets.empty() ? controls[0] : targets.size() > 1 ? targets[1] : controls[1]);
        grow(a);
        if (two) grow(b);
        // Both wires are read before either is written, so that a gate naming
        // one qubit twice (a == b) follows the gate before it on that wire
        // and never itself.
        const std::int64_t before_a = last[a];
        const std::int64_t before_b = two && b != a ? last[b] : -1;
        if (before_a != -1) add_edge(*vertex_index[std::size_t(before_a)], v);
        // When the same earlier gate holds both wires, as with two CNOTs on q0,q1 in a row, only
        // one edge is added.
        if (before_b != -1 && before_b != before_a) add_edge(*vertex_index[std::size_t(before_b)], v);
        last[a] = std::int64_t(v.id);
        if (two) last[b] = std::int64_t(v.id);
    }
}

// Each key is an existing id, and its gates go right after that vertex in list order. New ids come
// from next_id in ascending key order. For example, {3:[A,B], 7:[C]} with next_id 10 gives A=10
// and B=11 after vertex 3, and C=12 after vertex 7. A missing id throws before anything changes.
// No edges are made, so build() must follow.
void DAGQCircuit::insert(const std::map<std::uint64_t, std::vector<QGate>>& additions) {
    // Every position is found and every new vertex made, in a list per
    // position, before any goes in.
    std::vector<std::pair<std::list<DAGVertex>::iterator, std::list<DAGVertex>>> staged;
    staged.reserve(additions.size());
    std::uint64_t id_after = next_id;
    auto it = vertices.begin();
    for (const auto& [id, gates] : additions) {
        check_cancelled();
        // Search the whole list once, starting where the last match left off.
        bool found = false;
        // The scan wraps around and stops after one full lap, so keys whose vertices lie in list
        // order are each found by continuing from the previous match.
        for (std::size_t scanned = 0; scanned < vertices.size(); ++scanned) {
            if (it == vertices.end()) it = vertices.begin();
            if (it->id == id) {
                found = true;
                break;
            }
            ++it;
        }
        if (!found) throw std::runtime_error("DAGQCircuit::insert: index out of range");
        // Splicing before the element after the match puts the new gates right after the matched
        // vertex, or at the end of the list if it was last.
        it = std::next(it);
        std::list<DAGVertex>& fresh = staged.emplace_back(it, std::list<DAGVertex>()).second;
        for (const QGate& gate : gates) {
            DAGVertex& v = fresh.emplace_back();
            v.id = id_after++;
            v.gate = gate;
        }
    }
    vertex_index.reserve(vertex_index.size() + std::size_t(id_after - next_id));
    for (auto& [position, fresh] : staged) {
        for (DAGVertex& v : fresh) vertex_index.push_back(&v);
        vertices.splice(position, fresh);
    }
    next_id = id_after;
    circuit_stale = true;
}

// Every id is checked before anything is removed, so a bad id throws with the DAG unchanged.
// Repeated ids count once. Removed ids are nulled in the index and never reissued, since next_id
// is kept.
void DAGQCircuit::remove_vertexs_need_build(const std::vector<std::uint64_t>& ids) {
    const std::set<std::uint64_t> doomed(ids.begin(), ids.end());
    for (std::uint64_t id : doomed) {
        if (id >= next_id || vertex_index[id] == nullptr)
            throw std::runtime_error("DAGQCircuit::remove_vertexs_need_build: vertex not found.");
    }
    for (auto it = vertices.begin(); it != vertices.end();) {
        check_cancelled();
        if (doomed.count(it->id) > 0) {
            vertex_index[it->id] = nullptr;
            it = vertices.erase(it);
        } else {
            // The remaining edges may name removed vertices: drop them all
            // rather than leave dangling pointers until the next build().
            it->predecessors.clear();
            it->successors.clear();
            ++it;
        }
    }
    circuit_stale = true;
}

namespace {

// Whether `later` has a qubit that `earlier` also has and that no earlier pair
// claimed; every such qubit is claimed.
bool claim_shared_qubits(const QGate& earlier, const QGate& later, std::set<Qubit>& claimed) {
    const QubitVector mine = earlier.qubits();
    bool any = false;
    for (Qubit q : later.qubits()) {
        if (std::find(mine.begin(), mine.end(), q) != mine.end() && claimed.insert(q).second) any = true;
    }
    return any;
}

std::vector<DAGVertex*> sorted_by_id(const std::list<DAGVertex*>& list) {
    std::vector<DAGVertex*> out(list.begin(), list.end());
    std::sort(out.begin(), out.end(), [](const DAGVertex* x, const DAGVertex* y) { return x->id < y->id; });
    return out;
}

}  // namespace

// The neighbours are reconnected first, then the vertex is found by address with a linear scan.
void DAGQCircuit::remove_vertex(DAGVertex& v) {
    unlink_vertex(v);
    for (auto it = vertices.begin(); it != vertices.end(); ++it) {
        if (&*it == &v) {
            vertices.erase(it);
            break;
        }
    }
    circuit_stale = true;
}

// All ids are checked before any vertex is unlinked. Each unlink reconnects the current
// neighbours, so removing adjacent vertices still bridges across all of them.
void DAGQCircuit::remove_vertices(const std::set<std::uint64_t>& ids) {
    for (std::uint64_t id : ids)
        if (vertex_at(id) == nullptr)
            throw std::runtime_error(fmt::format("DAGQCircuit::remove_vertex: vertex not found. id={}.", id));
    std::vector<char> doomed(vertex_index.size(), 0);
    for (std::uint64_t id : ids) {
        unlink_vertex(*vertex_index[id]);
        doomed[id] = 1;
    }
    vertices.remove_if([&](const DAGVertex& v) { return doomed[v.id] != 0; });
    circuit_stale = true;
}

// Predecessors are bridged to successors in id order. A pair gets an edge only if the successor
// shares a qubit with the predecessor that no earlier pair claimed, and an edge already present is
// not doubled. For example, if v is CNOT q0,q1 with predecessors H q0 and X q1 and successor Z q0,
// only H→Z is added. The vertex stays in the list; only its index slot is nulled.
void DAGQCircuit::unlink_vertex(DAGVertex& v) {
    const std::vector<DAGVertex*> preds = sorted_by_id(v.predecessors);
    const std::vector<DAGVertex*> succs = sorted_by_id(v.successors);
    std::set<Qubit> claimed;
    for (DAGVertex* p : preds) {
        for (DAGVertex* s : succs) {
            if (claim_shared_qubits(p->gate, s->gate, claimed) &&
                std::find(p->successors.begin(), p->successors.end(), s) == p->successors.end())
                add_edge(*p, *s);
        }
    }
    for (DAGVertex* p : preds) p->successors.remove(&v);
    for (DAGVertex* s : succs) s->predecessors.remove(&v);
    vertex_index[v.id] = nullptr;
}

void DAGQCircuit::remove_vertex(std::uint64_t id) {
    DAGVertex* v = vertex_at(id);
    if (v == nullptr)
        throw std::runtime_error(fmt::format("DAGQCircuit::remove_vertex: vertex not found. id={}.", id));
    remove_vertex(*v);
}

// Unlike remove_vertex, the neighbours are not reconnected; only the edges to the last vertex are
// dropped.
void DAGQCircuit::pop_back() {
    if (vertices.empty()) return;
    DAGVertex& last = vertices.back();
    // No edge may keep pointing at the destroyed vertex.
    for (DAGVertex* p : last.predecessors) p->successors.remove(&last);
    for (DAGVertex* s : last.successors) s->predecessors.remove(&last);
    vertex_index[last.id] = nullptr;
    vertices.pop_back();
}

// Ids are renumbered 0, 1, 2… in list order, which drops the null slots and makes next_id equal
// the vertex count. Edges are pointers and survive, but any id held outside the DAG no longer
// names the same vertex.
void DAGQCircuit::reindex() {
    next_id = 0;
    vertex_index.clear();
    vertex_index.reserve(vertices.size());
    for (DAGVertex& v : vertices) {
        v.id = next_id++;
        vertex_index.push_back(&v);
    }
}

// Returns null for an id past the index or for a removed vertex.
DAGVertex* DAGQCircuit::vertex_at(std::uint64_t id) const {
    return id < vertex_index.size() ? vertex_index[id] : nullptr;
}

// The circuit is rebuilt in list order only when circuit_stale is set; otherwise the cached copy
// is returned.
const QCircuit& DAGQCircuit::circuit() {
    if (circuit_stale) {
        cached_circuit = QCircuit();
        for (const DAGVertex& v : vertices) {
            check_cancelled();
            cached_circuit.append(v.gate);
        }
        circuit_stale = false;
    }
    return cached_circuit;
}

std::vector<QGate> DAGQCircuit::gates() const {
    std::vector<QGate> out;
    out.reserve(vertices.size());
    for (const DAGVertex& v : vertices) out.push_back(v.gate);
    return out;
}

// A missing or removed id gives an empty list.
std::vector<std::uint64_t> DAGQCircuit::successor_ids(std::uint64_t id) const {
    std::vector<std::uint64_t> out;
    if (const DAGVertex* v = vertex_at(id))
        for (const DAGVertex* s : v->successors) out.push_back(s->id);
    return out;
}

// Each Measure gate takes back the oldest queued QMeasure for its (qubit, cbit). The queues are
// read from a copy, so the DAG is unchanged and repeat calls give the same program. A Measure with
// nothing queued, such as one added by a pass, gets a new QMeasure.
QProg DAGQCircuit::to_qprog() const {
    QProg prog;
    auto sources = m_source_measures;
    for (const DAGVertex& v : vertices) {
        check_cancelled();
        if (v.gate.gate_type() != GateType::Measure) {
            prog.append(v.gate);
            continue;
        }
        const Qubit qubit = v.gate.target_qubits().front();
        const auto cbit = static_cast<std::uint64_t>(v.gate.parameters().front());
        auto found = sources.find({qubit, cbit});
        if (found != sources.end() && !found->second.empty()) {
            prog.append(found->second.front());
            found->second.pop_front();
        } else {
            prog.append(QMeasure(qubit, ClassicalBitRef(cbit)));
        }
    }
    return prog;
}

}  // namespace Tavro3
