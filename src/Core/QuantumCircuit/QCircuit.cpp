#include "Core/QuantumCircuit/QCircuit.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "Core/QuantumCircuit/NestingDepth.h"
#include "Core/QuantumCircuit/UniqueName.h"

namespace Tavro3 {

namespace {

bool contains(const QubitVector& list, Qubit q) {
    return std::find(list.begin(), list.end(), q) != list.end();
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

QCircuit::QCircuit(const QCircuit& other) = default;
QCircuit::QCircuit(QCircuit&& other) noexcept = default;
QCircuit& QCircuit::operator=(const QCircuit& other) = default;
QCircuit& QCircuit::operator=(QCircuit&& other) noexcept = default;
QCircuit::~QCircuit() = default;

QCircuit& QCircuit::append(QGate gate) {
    m_nodes.emplace_back(std::in_place_index<0>, std::move(gate));
    m_qubit_cache.set_up_to_date(false);
    return *this;
}

QCircuit& QCircuit::append(QCircuit circuit) {
    const std::uint32_t depth = nested_depth(circuit.m_nesting_depth, "Tavro3::QCircuit::append");
    m_nesting_depth = std::max(m_nesting_depth, depth);
    m_nodes.emplace_back(std::in_place_index<1>, std::move(circuit));
    m_qubit_cache.set_up_to_date(false);
    return *this;
}

QCircuit& QCircuit::control(const QubitVector& qubits) {
    // Every used qubit and every earlier control, taken once (this refreshes
    // the cache, also for an empty list, which opens no block).
    const QubitVector used = this->qubits();
    const std::uint64_t node_count = m_nodes.size();
    for (Qubit q : qubits) {
        if (m_control_blocks.empty() || m_control_blocks.back().count != node_count) {
            m_control_blocks.push_back(ControlBlock{node_count, {}});
        }
        if (contains(used, q)) {
            throw std::runtime_error(fmt::format("You have set an illegal control qubit {}.", q));
        }
        for (auto& block : m_control_blocks) block.controls.push_back(q);
    }
    return *this;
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
    if (!m_control_blocks.empty()) {
        const auto per_node = controls_by_node();
        const bool uniform = std::all_of(per_node.begin(), per_node.end(),
                                         [&](const QubitVector& c) { return c == per_node.front(); });
        if (!uniform) push_controls_to_nodes();
    }
    for (auto& segment : m_dagger_segments) segment.dagger = !segment.dagger;
    std::reverse(m_nodes.begin(), m_nodes.end());
    const std::uint64_t node_count = m_nodes.size();
    if (node_count != m_dagger_count) {
        m_dagger_segments.push_back(DaggerSegment{node_count - m_dagger_count, true});
    }
    std::reverse(m_dagger_segments.begin(), m_dagger_segments.end());
    m_dagger_count = node_count;
    return *this;
}

QCircuit QCircuit::dagger() const {
    QCircuit copy(*this);
    copy.dagger_in_place();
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
    std::vector<CircuitNode> nodes(m_nodes);

    std::uint64_t start = 0;
    for (const auto& block : m_control_blocks) {
        for (std::uint64_t i = start; i < block.count && i < nodes.size(); ++i) {
            if (auto* gate = std::get_if<QGate>(&nodes[i])) {
                gate->add_controls(block.controls);
            } else {
                std::get<QCircuit>(nodes[i]).control(block.controls);
            }
        }
        start = block.count;
    }

    start = 0;
    for (const auto& segment : m_dagger_segments) {
        if (segment.dagger) {
            for (std::uint64_t i = start; i < start + segment.count && i < nodes.size(); ++i) {
                if (auto* gate = std::get_if<QGate>(&nodes[i])) {
                    gate->dagger_in_place();
                } else {
                    std::get<QCircuit>(nodes[i]).dagger_in_place();
                }
            }
        }
        start += segment.count;
    }

    std::vector<QGate> result;
    result.reserve(nodes.size());
    for (const auto& node : nodes) {
        if (const auto* gate = std::get_if<QGate>(&node)) {
            if (!only_two_qubit || gate->qubits_num() == 2) result.push_back(*gate);
        } else {
            auto inner = std::get<QCircuit>(node).expanded_gates(only_two_qubit);
            result.insert(result.end(), std::make_move_iterator(inner.begin()),
                          std::make_move_iterator(inner.end()));
        }
    }
    return result;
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
