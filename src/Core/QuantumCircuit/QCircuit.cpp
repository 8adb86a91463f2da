#include "Core/QuantumCircuit/QCircuit.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/NestedRelease.h"
#include "Core/QuantumCircuit/UniqueName.h"

namespace Tavro3 {

namespace {

bool contains(const QubitVector& list, Qubit q) {
    return std::find(list.begin(), list.end(), q) != list.end();
}

bool same_for_every_node(const std::vector<QubitVector>& per_node) {
    return std::all_of(per_node.begin(), per_node.end(),
                       [&](const QubitVector& c) { return c == per_node.front(); });
}

}  // namespace

QCircuit::QCircuit()
    : m_qubit_cache(0, "", {}), m_name(make_unique_name("QCircuit")) {}

QCircuit::QCircuit(std::uint64_t n)
    : m_qubit_cache(0, "", {}), m_name(make_unique_name("QCircuit")) {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
        n > m_nodes.max_size() / 100) {
        throw std::length_error("vector::reserve");
    }
    m_nodes.reserve(100 * n);
    m_qubit_cache = QuantumRegister(static_cast<std::int32_t>(n), "", {});
}

QCircuit::QCircuit(const QCircuit& other, ShallowCopy)
    : m_dagger_segments(other.m_dagger_segments),
      m_qubit_cache(other.m_qubit_cache),
      m_name(other.m_name),
      m_control_blocks(other.m_control_blocks),
      m_dagger_count(other.m_dagger_count),
      m_moved_controls(other.m_moved_controls),
      m_nesting_depth(other.m_nesting_depth) {}

QCircuit::QCircuit(const QCircuit& other) : QCircuit(other, ShallowCopy{}) {
    copy_nodes_from(other);
}

QCircuit::QCircuit(QCircuit&& other) noexcept = default;

QCircuit& QCircuit::operator=(const QCircuit& other) {
    if (this != &other) *this = QCircuit(other);
    return *this;
}

QCircuit& QCircuit::operator=(QCircuit&& other) noexcept {
    if (this == &other) return *this;
    // The old nodes are taken apart after the other circuit, which may lie
    // among them, has been moved in.
    std::vector<CircuitNode> old = std::move(m_nodes);
    m_dagger_segments = std::move(other.m_dagger_segments);
    m_qubit_cache = std::move(other.m_qubit_cache);
    m_name = std::move(other.m_name);
    m_control_blocks = std::move(other.m_control_blocks);
    m_nodes = std::move(other.m_nodes);
    m_dagger_count = other.m_dagger_count;
    m_moved_controls = std::move(other.m_moved_controls);
    m_nesting_depth = other.m_nesting_depth;
    release_nodes(old);
    return *this;
}

QCircuit::~QCircuit() { release_nodes(m_nodes); }

void QCircuit::copy_nodes_from(const QCircuit& other) {
    // Each nested circuit is created with every field but its nodes; its nodes
    // are filled when its pair comes off the stack. A node array is reserved
    // in full before it is filled, so the addresses of its circuits stay put.
    std::vector<std::pair<QCircuit*, const QCircuit*>> pending{{this, &other}};
    while (!pending.empty()) {
        const auto [target, source] = pending.back();
        pending.pop_back();
        target->m_nodes.reserve(source->m_nodes.size());
        for (const CircuitNode& node : source->m_nodes) {
            check_cancelled();
            if (const auto* gate = std::get_if<QGate>(&node)) {
                target->m_nodes.emplace_back(std::in_place_index<0>, *gate);
            } else {
                const QCircuit& nested = std::get<QCircuit>(node);
                auto& copy = target->m_nodes.emplace_back(std::in_place_index<1>, QCircuit(nested, ShallowCopy{}));
                pending.emplace_back(&std::get<QCircuit>(copy), &nested);
            }
        }
    }
}

void QCircuit::release_nodes(std::vector<CircuitNode>& nodes) noexcept {
    detail::release_nested(nodes, [](CircuitNode& node) {
        auto* nested = std::get_if<QCircuit>(&node);
        return nested != nullptr ? &nested->m_nodes : nullptr;
    });
}

QCircuit& QCircuit::append(QGate gate) {
    m_nodes.emplace_back(std::in_place_index<0>, std::move(gate));
    m_qubit_cache.set_up_to_date(false);
    return *this;
}

QCircuit& QCircuit::append(QCircuit circuit) {
    // The depth is raised once the circuit is in: a failed append leaves
    // this circuit as it was.
    const std::uint32_t depth = std::max(m_nesting_depth, circuit.m_nesting_depth + 1);
    m_nodes.emplace_back(std::in_place_index<1>, std::move(circuit));
    m_nesting_depth = depth;
    m_qubit_cache.set_up_to_date(false);
    return *this;
}

QCircuit& QCircuit::control(const QubitVector& qubits) {
    // The new blocks are made whole beside the old ones, then swapped in: a
    // refused qubit or a failed allocation leaves the circuit as it was.
    std::vector<ControlBlock> blocks = control_blocks_with(qubits);
    m_control_blocks.swap(blocks);
    return *this;
}

std::vector<ControlBlock> QCircuit::control_blocks_with(const QubitVector& qubits) {
    // Every used qubit and every earlier control, taken once (this refreshes
    // the cache, also for an empty list, which opens no block).
    const QubitVector used = this->qubits();
    for (Qubit q : qubits) {
        if (contains(used, q)) {
            throw std::runtime_error(fmt::format("You have set an illegal control qubit {}.", q));
        }
    }
    // Each block present takes the qubits; a block opens for the nodes added
    // since the last one, unless the list is empty.
    const std::uint64_t node_count = m_nodes.size();
    const bool opens = !qubits.empty() &&
                       (m_control_blocks.empty() || m_control_blocks.back().count != node_count);
    std::vector<ControlBlock> blocks;
    blocks.reserve(m_control_blocks.size() + (opens ? 1 : 0));
    for (const ControlBlock& block : m_control_blocks) {
        ControlBlock& extended = blocks.emplace_back();
        extended.count = block.count;
        extended.controls.reserve(block.controls.size() + qubits.size());
        extended.controls = block.controls;
        extended.controls.insert(extended.controls.end(), qubits.begin(), qubits.end());
    }
    if (opens) blocks.push_back(ControlBlock{node_count, qubits});
    return blocks;
}

QubitVector QCircuit::control_qubits() const {
    QubitVector result = m_moved_controls;
    if (!m_control_blocks.empty()) {
        const QubitVector& block = m_control_blocks.front().controls;
        result.insert(result.end(), block.begin(), block.end());
    }
    return result;
}

QubitVector QCircuit::qubits() {
    update_qubit_cache();
    QubitVector result = control_qubits();
    // Moved controls are also in the cache, since their nodes now carry them.
    for (Qubit q : m_qubit_cache.qubits())
        if (!contains(m_moved_controls, q)) result.push_back(q);
    return result;
}

void QCircuit::update_qubit_cache() {
    if (m_qubit_cache.is_up_to_date()) return;
    // Nested circuits first, innermost first: each circuit is scanned once
    // every nested circuit of it is up to date.
    std::vector<std::pair<QCircuit*, std::size_t>> pending{{this, 0}};
    while (!pending.empty()) {
        QCircuit* circuit = pending.back().first;
        std::size_t& next = pending.back().second;
        QCircuit* stale = nullptr;
        while (stale == nullptr && next < circuit->m_nodes.size()) {
            auto* nested = std::get_if<QCircuit>(&circuit->m_nodes[next++]);
            if (nested != nullptr && !nested->m_qubit_cache.is_up_to_date()) stale = nested;
        }
        if (stale != nullptr) {
            pending.emplace_back(stale, 0);
            continue;
        }
        circuit->scan_nodes_into_cache();
        pending.pop_back();
    }
}

void QCircuit::scan_nodes_into_cache() {
    for (auto& node : m_nodes) {
        const QubitVector node_qubits = std::holds_alternative<QGate>(node)
                                            ? std::get<QGate>(node).qubits()
                                            : std::get<QCircuit>(node).qubits();
        for (Qubit q : node_qubits) m_qubit_cache.add_qubit(q);
    }
    m_qubit_cache.set_up_to_date(true);
}

std::vector<QubitVector> QCircuit::controls_by_node() const {
    std::vector<QubitVector> result(m_nodes.size());
    std::uint64_t start = 0;
    for (const auto& block : m_control_blocks) {
        for (std::uint64_t i = start; i < block.count && i < result.size(); ++i) {
            result[i] = block.controls;
        }
        start = block.count;
    }
    return result;
}

void QCircuit::push_controls_to_nodes() {
    const auto per_node = controls_by_node();
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        if (per_node[i].empty()) continue;
        if (auto* gate = std::get_if<QGate>(&m_nodes[i])) {
            gate->add_controls(per_node[i]);
        } else {
            std::get<QCircuit>(m_nodes[i]).control(per_node[i]);
        }
    }
    // Control qubits stay used qubits of the circuit, also those of a block
    // that covered no node; the nodes' new controls are found by the next scan.
    for (Qubit q : m_control_blocks.front().controls) {
        m_qubit_cache.add_qubit(q);
        m_moved_controls.push_back(q);
    }
    m_control_blocks.clear();
    m_qubit_cache.set_up_to_date(false);
}

QCircuit& QCircuit::dagger_in_place() {
    // Control blocks describe node positions before the reversal. When they do
    // not give every node the same controls, the reversal would move controls
    // onto other nodes; so they are first moved onto the nodes themselves.
    // That changes many nodes and may fail half way for want of memory, so it
    // is done on a copy, which replaces this circuit only once it is complete.
    if (!m_control_blocks.empty() && !same_for_every_node(controls_by_node())) {
        QCircuit updated(*this);
        updated.push_controls_to_nodes();
        updated.reverse_nodes();
        *this = std::move(updated);
        return *this;
    }
    reverse_nodes();
    return *this;
}

void QCircuit::reverse_nodes() {
    // The one step that can fail (room for a new dagger run) comes first;
    // the rest moves and swaps values, which allocates nothing.
    const std::uint64_t node_count = m_nodes.size();
    const bool new_run = node_count != m_dagger_count;
    if (new_run && m_dagger_segments.size() == m_dagger_segments.capacity())
        m_dagger_segments.reserve(std::max<std::size_t>(4, 2 * m_dagger_segments.size()));
    for (auto& segment : m_dagger_segments) segment.dagger = !segment.dagger;
    std::reverse(m_nodes.begin(), m_nodes.end());
    if (new_run) m_dagger_segments.push_back(DaggerSegment{node_count - m_dagger_count, true});
    std::reverse(m_dagger_segments.begin(), m_dagger_segments.end());
    m_dagger_count = node_count;
}

QCircuit QCircuit::dagger() const {
    // A new circuit, which a failure discards: its controls are moved onto
    // its nodes in place, with no second copy.
    QCircuit copy(*this);
    if (!copy.m_control_blocks.empty() && !same_for_every_node(copy.controls_by_node()))
        copy.push_controls_to_nodes();
    copy.reverse_nodes();
    return copy;
}

bool QCircuit::is_dagger_at(const std::uint64_t& position) const {
    std::uint64_t total = 0;
    for (const auto& segment : m_dagger_segments) {
        total += segment.count;
        if (total > position) return segment.dagger;
    }
    return false;
}

std::vector<QGate> QCircuit::expanded_gates(bool only_two_qubit) const {
    std::vector<QGate> result;
    result.reserve(m_nodes.size());
    append_expanded_gates(result, only_two_qubit);
    return result;
}

namespace {

// One circuit being expanded: its nodes are visited in stored order, or
// backwards when the circuits around it make it daggered. A gate's controls
// are its own, then those of the blocks that cover it, innermost circuit
// first; its dagger flag is toggled once for each daggered run covering it.
struct ExpansionFrame {
    const QCircuit* circuit;
    bool dagger;             // taken as its adjoint, by the circuits around it
    QubitVector controls;    // from the blocks of the circuits around it
    std::size_t visited = 0;
    std::vector<std::uint64_t> run_ends;  // end position of each dagger run

    ExpansionFrame(const QCircuit* c, bool d, QubitVector outer) : circuit(c), dagger(d), controls(std::move(outer)) {
        std::uint64_t total = 0;
        for (const auto& segment : c->dagger_segments()) run_ends.push_back(total += segment.count);
    }

    bool daggered_at(std::uint64_t position) const {
        const auto it = std::upper_bound(run_ends.begin(), run_ends.end(), position);
        return it != run_ends.end() && circuit->dagger_segments()[std::size_t(it - run_ends.begin())].dagger;
    }

    const QubitVector* block_controls_at(std::uint64_t position) const {
        const auto& blocks = circuit->control_blocks();
        const auto it = std::upper_bound(blocks.begin(), blocks.end(), position,
                                         [](std::uint64_t p, const ControlBlock& b) { return p < b.count; });
        return it == blocks.end() ? nullptr : &it->controls;
    }
};

}  // namespace

void QCircuit::append_expanded_gates(std::vector<QGate>& out, bool only_two_qubit) const {
    std::vector<ExpansionFrame> pending;
    pending.emplace_back(this, false, QubitVector{});
    while (!pending.empty()) {
        ExpansionFrame& frame = pending.back();
        const std::size_t count = frame.circuit->m_nodes.size();
        if (frame.visited == count) {
            pending.pop_back();
            continue;
        }
        check_cancelled();
        const std::size_t position = frame.dagger ? count - 1 - frame.visited : frame.visited;
        ++frame.visited;
        const CircuitNode& node = frame.circuit->m_nodes[position];
        const bool dagger = frame.dagger != frame.daggered_at(position);
        QubitVector controls;
        if (const QubitVector* block = frame.block_controls_at(position)) controls = *block;
        controls.insert(controls.end(), frame.controls.begin(), frame.controls.end());
        if (const auto* gate = std::get_if<QGate>(&node)) {
            QGate copy(*gate);
            copy.add_controls(controls);
            if (dagger) copy.dagger_in_place();
            if (!only_two_qubit || copy.qubits_num() == 2) out.push_back(std::move(copy));
        } else {
            pending.emplace_back(&std::get<QCircuit>(node), dagger, std::move(controls));
        }
    }
}

void QCircuit::clear() {
    m_nodes.clear();
    m_control_blocks.clear();
    m_dagger_segments.clear();
    m_qubit_cache.reset();
    m_dagger_count = 0;
    m_moved_controls.clear();
    m_nesting_depth = 1;
}

}  // namespace Tavro3
