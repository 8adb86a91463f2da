#include "Core/QuantumCircuit/QProg.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Core/QuantumCircuit/NestingDepth.h"
#include "Core/QuantumCircuit/UniqueName.h"

namespace Tavro3 {

QProg::QProg() : m_qubit_cache(0, "", {}), m_name(make_unique_name("QProg")) {
    m_nodes.reserve(2000);
}

QProg::QProg(const QCircuit& circuit)
    : m_qubit_cache(0, "", {}), m_name(make_unique_name("QProg")) {
    m_nesting_depth = nested_depth(circuit.nesting_depth(), "Tavro3::QProg::QProg");
    m_nodes.emplace_back(std::in_place_index<1>, circuit);
}

QProg::QProg(const QProg& other) = default;
QProg::QProg(QProg&& other) noexcept = default;
QProg& QProg::operator=(const QProg& other) = default;
QProg& QProg::operator=(QProg&& other) noexcept = default;
QProg::~QProg() = default;

QProg QProg::make_conditional(std::vector<BranchExp> branches, std::vector<QProg> programs) {
    if (branches.size() != programs.size()) {
        throw std::invalid_argument("QProg::make_conditional needs one program for each branch");
    }
    QProg prog;
    for (const QProg& p : programs)
        prog.m_nesting_depth = std::max(
            prog.m_nesting_depth, nested_depth(p.m_nesting_depth, "Tavro3::QProg::make_conditional"));
    prog.m_kind = PROG_CONDITIONAL;
    prog.m_branch_exps = std::move(branches);
    for (auto& p : programs) prog.m_nodes.emplace_back(std::in_place_index<4>, std::move(p));
    prog.m_run_per_shot = true;
    return prog;
}

QProg QProg::make_loop(std::vector<std::uint64_t> condition, QProg body) {
    QProg prog;
    prog.m_nesting_depth = nested_depth(body.m_nesting_depth, "Tavro3::QProg::make_loop");
    prog.m_kind = PROG_LOOP;
    prog.m_loop_condition = std::move(condition);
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
    const std::uint32_t depth = nested_depth(circuit.nesting_depth(), "Tavro3::QProg::append");
    m_nesting_depth = std::max(m_nesting_depth, depth);
    m_nodes.emplace_back(std::in_place_index<1>, circuit);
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
    const std::uint32_t depth = nested_depth(program.m_nesting_depth, "Tavro3::QProg::append");
    // Copy first: `program` may be this program, whose node array the append
    // may reallocate.
    QProg copy(program);
    m_nesting_depth = std::max(m_nesting_depth, depth);
    const bool per_shot = copy.m_run_per_shot;
    m_nodes.emplace_back(std::in_place_index<4>, std::move(copy));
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
