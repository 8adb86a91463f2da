#include "Core/QuantumCircuit/QProg.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/NestedRelease.h"
#include "Core/QuantumCircuit/UniqueName.h"

namespace Tavro3 {

QProg::QProg() : m_qubit_cache(0, "", {}), m_name(make_unique_name("QProg")) {
    m_nodes.reserve(2000);
}

QProg::QProg(const QCircuit& circuit)
    : m_qubit_cache(0, "", {}), m_name(make_unique_name("QProg")) {
    m_nesting_depth = circuit.nesting_depth() + 1;
    m_nodes.emplace_back(std::in_place_index<1>, circuit);
}

QProg::QProg(QCircuit&& circuit) : m_qubit_cache(0, "", {}), m_name(make_unique_name("QProg")) {
    m_nesting_depth = circuit.nesting_depth() + 1;
    m_nodes.emplace_back(std::in_place_index<1>, std::move(circuit));
}

QProg::QProg(const QProg& other, ShallowCopy)
    : m_qubit_cache(other.m_qubit_cache),
      m_name(other.m_name),
      m_kind(other.m_kind),
      m_branch_exps(other.m_branch_exps),
      m_loop_condition(other.m_loop_condition),
      m_run_per_shot(other.m_run_per_shot),
      m_nesting_depth(other.m_nesting_depth) {}

QProg::QProg(const QProg& other) : QProg(other, ShallowCopy{}) { copy_nodes_from(other); }

QProg::QProg(QProg&& other) noexcept = default;

QProg& QProg::operator=(const QProg& other) {
    if (this != &other) *this = QProg(other);
    return *this;
}

QProg& QProg::operator=(QProg&& other) noexcept {
    if (this == &other) return *this;
    // The old nodes are taken apart after the other program, which may lie
    // among them, has been moved in.
    ProgNodes old = std::move(m_nodes);
    m_qubit_cache = std::move(other.m_qubit_cache);
    m_nodes = std::move(other.m_nodes);
    m_name = std::move(other.m_name);
    m_kind = other.m_kind;
    m_branch_exps = std::move(other.m_branch_exps);
    m_loop_condition = std::move(other.m_loop_condition);
    m_run_per_shot = other.m_run_per_shot;
    m_nesting_depth = other.m_nesting_depth;
    release_nodes(old);
    return *this;
}

QProg::~QProg() { release_nodes(m_nodes); }

void QProg::copy_nodes_from(const QProg& other) {
    // As for circuits: nested programs are created without their nodes, which
    // are filled when their pair comes off the stack; node arrays are
    // reserved in full first, so the addresses of their programs stay put.
    // Circuit nodes copy themselves the same way.
    std::vector<std::pair<QProg*, const QProg*>> pending{{this, &other}};
    while (!pending.empty()) {
        const auto [target, source] = pending.back();
        pending.pop_back();
        target->m_nodes.reserve(source->m_nodes.size());
        for (const ProgNode& node : source->m_nodes) {
            check_cancelled();
            if (const auto* nested = std::get_if<QProg>(&node)) {
                auto& copy = target->m_nodes.emplace_back(std::in_place_index<4>, QProg(*nested, ShallowCopy{}));
                pending.emplace_back(&std::get<QProg>(copy), nested);
            } else {
                target->m_nodes.push_back(node);
            }
        }
    }
}

void QProg::release_nodes(ProgNodes& nodes) noexcept {
    // Circuit nodes take themselves apart in their own destructors, the same
    // way, so the call depth stays the same at any nesting.
    detail::release_nested(nodes, [](ProgNode& node) {
        auto* nested = std::get_if<QProg>(&node);
        return nested != nullptr ? &nested->m_nodes : nullptr;
    });
}

static_assert(std::is_nothrow_move_constructible_v<ProgNode>,
              "node arrays must move their nodes when they shrink, never copy them");

void QProg::release_spare_capacity() {
    m_nodes.shrink_to_fit();
}

QProg QProg::make_conditional(std::vector<BranchExp> branches, std::vector<QProg> programs) {
    if (branches.size() != programs.size()) {
        throw std::invalid_argument("QProg::make_conditional needs one program for each branch");
    }
    QProg prog;
    for (const QProg& p : programs) prog.m_nesting_depth = std::max(prog.m_nesting_depth, p.m_nesting_depth + 1);
    prog.m_kind = PROG_CONDITIONAL;
    prog.m_branch_exps = std::move(branches);
    for (auto& p : programs) {
        p.release_spare_capacity();
        prog.m_nodes.emplace_back(std::in_place_index<4>, std::move(p));
    }
    prog.m_run_per_shot = true;
    return prog;
}

QProg QProg::make_loop(std::vector<std::uint64_t> condition, QProg body) {
    QProg prog;
    prog.m_nesting_depth = body.m_nesting_depth + 1;
    prog.m_kind = PROG_LOOP;
    prog.m_loop_condition = std::move(condition);
    body.release_spare_capacity();
    prog.m_nodes.emplace_back(std::in_place_index<4>, std::move(body));
    prog.m_run_per_shot = true;
    return prog;
}

QProg& QProg::append(const QGate& gate) {
    m_nodes.emplace_back(std::in_place_index<0>, gate);
    m_qubit_cache.set_up_to_date(false);
    return *this;
}

QProg& QProg::append(const QCircuit& circuit) {
    // The depth is raised only once the copy is in: a copy stopped half way
    // leaves the program as it was.
    const auto depth = circuit.nesting_depth() + 1;
    m_nodes.emplace_back(std::in_place_index<1>, circuit);
    m_nesting_depth = std::max(m_nesting_depth, depth);
    m_qubit_cache.set_up_to_date(false);
    return *this;
}

QProg& QProg::append(const KrausOp& kraus) {
    m_nodes.emplace_back(std::in_place_index<2>, kraus);
    m_qubit_cache.set_up_to_date(false);
    return *this;
}

QProg& QProg::append(const QMeasure& measure) {
    m_nodes.emplace_back(std::in_place_index<3>, measure);
    m_qubit_cache.set_up_to_date(false);
    return *this;
}

QProg& QProg::append(const QProg& program) {
    const std::uint32_t depth = program.m_nesting_depth + 1;
    // Copy first: `program` may be this program, whose node array the append
    // may reallocate.
    QProg copy(program);
    const bool per_shot = copy.m_run_per_shot;
    m_nodes.emplace_back(std::in_place_index<4>, std::move(copy));
    m_nesting_depth = std::max(m_nesting_depth, depth);
    if (per_shot) m_run_per_shot = true;
    m_qubit_cache.set_up_to_date(false);
    return *this;
}

QProg& QProg::append(QProg&& program) {
    if (&program == this) return append(static_cast<const QProg&>(program));
    // Taken over first, as in the copying append: the node array may move.
    // When this array cannot grow, the program is given back as it came.
    QProg taken(std::move(program));
    taken.release_spare_capacity();
    const std::uint32_t depth = std::max(m_nesting_depth, taken.m_nesting_depth + 1);
    const bool per_shot = taken.m_run_per_shot;
    try {
        m_nodes.emplace_back(std::in_place_index<4>, std::move(taken));
    } catch (...) {
        program = std::move(taken);
        throw;
    }
    m_nesting_depth = depth;
    if (per_shot) m_run_per_shot = true;
    m_qubit_cache.set_up_to_date(false);
    return *this;
}

QProg& QProg::append(const ProgNode& node) {
    if (node.valueless_by_exception()) throw std::bad_variant_access();
    return std::visit([this](const auto& value) -> QProg& { return append(value); }, node);
}

const std::vector<BranchExp>& QProg::branch_exps() const {
    if (!m_branch_exps) {
        throw std::runtime_error("The prog is not branch qprog. Shouldn't use branch_exps()");
    }
    return *m_branch_exps;
}

void QProg::update_qubit_cache() {
    if (m_qubit_cache.is_up_to_date()) return;
    // Nested programs first, innermost first: each program is scanned once
    // every nested program of it is up to date (circuits refresh their own
    // caches without recursion).
    std::vector<std::pair<QProg*, std::size_t>> pending{{this, m_qubit_cache.scanned_nodes()}};
    while (!pending.empty()) {
        QProg* prog = pending.back().first;
        std::size_t& next = pending.back().second;
        QProg* stale = nullptr;
        while (stale == nullptr && next < prog->m_nodes.size()) {
            auto* nested = std::get_if<QProg>(&prog->m_nodes[next++]);
            if (nested != nullptr && !nested->m_qubit_cache.is_up_to_date()) stale = nested;
        }
        if (stale != nullptr) {
            pending.emplace_back(stale, stale->m_qubit_cache.scanned_nodes());
            continue;
        }
        prog->scan_nodes_into_cache();
        pending.pop_back();
    }
}

void QProg::scan_nodes_into_cache() {
    for (std::size_t i = m_qubit_cache.scanned_nodes(); i < m_nodes.size(); ++i) {
        ProgNode& node = m_nodes[i];
        QubitVector node_qubits;
        switch (node.index()) {
            case 0: node_qubits = std::get<0>(node).qubits(); break;
            case 1: node_qubits = std::get<1>(node).qubits(); break;
            case 2: node_qubits = std::get<2>(node).qubits(); break;
            case 3: node_qubits = std::get<3>(node).qubits(); break;
            case 4: {
                QProg& nested = std::get<4>(node);
                nested.update_qubit_cache();
                node_qubits = nested.m_qubit_cache.qubits();
                break;
            }
            default: throw std::bad_variant_access();
        }
        for (Qubit q : node_qubits) m_qubit_cache.add_qubit(q);
    }
    m_qubit_cache.set_up_to_date(true);
    m_qubit_cache.set_scanned_nodes(m_nodes.size());
}

QubitVector QProg::qubits() {
    update_qubit_cache();
    return m_qubit_cache.qubits();
}

std::uint64_t QProg::qubit_count() {
    update_qubit_cache();
    return m_qubit_cache.size();
}

}  // namespace Tavro3
