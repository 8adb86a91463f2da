// Variational gates: construction, feeding, re-indexing and text.
#include "Variational/VariationalQuantumGate.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace Tavro3 {

using OMCParamSystem::ParamExpression;

namespace {

// A gate that takes another gate's name: Operation keeps the name in its
// protected part, and a gate rebuilt from its kind is named after the kind.
class NamedGate : public QGate {
public:
    NamedGate(QGate gate, const std::string& name) : QGate(std::move(gate)) { m_name = name; }
};

// A copy of `gate` whose parameter list is `values`: the same kind, name,
// qubits, controls and dagger flag. QGate offers no way to replace only its
// angles, so the gate is rebuilt from these; only an oracle carries a matrix,
// and since it is given by its matrix alone and reads no angles it is
// returned as it is.
QGate with_parameters(const QGate& gate, const std::vector<double>& values) {
    if (gate.gate_type() == GateType::ORACLE) return gate;
    QGate fed(gate.gate_type(), gate.target_qubits(), gate.control_qubits(), values);
    fed.set_dagger(gate.is_dagger());
    return NamedGate(std::move(fed), gate.name());
}

}  // namespace

VariationalQuantumGate::VariationalQuantumGate(const QGate& gate)
    : m_gate_type(gate.gate_type()), m_gate(gate) {}

VariationalQuantumGate::VariationalQuantumGate(const QGate& gate,
                                               const std::vector<VariationalGateParam>& params,
                                               GateType type)
    : m_gate_type(gate.gate_type()), m_gate(gate) {
    if (params.empty()) return;
    for (const auto& entry : params) {
        if (const auto* e = std::get_if<ParamExpression>(&entry)) {
            const auto p = e->parameter();
            if (m_parameter && p != m_parameter)
                throw std::runtime_error(
                    " VariationalQuantumGate: the mutalbe params has different parameter.\n");
            if (!m_parameter) m_parameter = p;
            m_placeholders.insert(e->placeholders().begin(), e->placeholders().end());
        }
        m_params.push_back(entry);
    }
    m_gate_type = type;
    m_variational = true;
}

QGate VariationalQuantumGate::feed() {
    if (m_params.empty()) return m_gate;
    std::vector<double> values;
    values.reserve(m_params.size());
    for (auto& entry : m_params) {
        if (auto* e = std::get_if<ParamExpression>(&entry)) {
            e->calculate_expression_val();
            values.push_back(e->get_expression_val());
        } else {
            values.push_back(std::get<double>(entry));
        }
        // Finite parameter values can still give a NaN or infinite angle
        // (p * 1e308 at p = 10): refused here, naming the gate and the
        // expression, rather than simulated into a NaN result.
        if (!std::isfinite(values.back())) throw_non_finite_angle(values.size() - 1, values.back());
    }
    return with_parameters(m_gate, values);
}

void VariationalQuantumGate::throw_non_finite_angle(std::size_t index, double value) const {
    const QubitVector qubits = m_gate.qubits();
    std::string where;
    for (std::size_t i = 0; i < qubits.size(); ++i) where += fmt::format("{}{}", i ? ", " : "", qubits[i]);
    std::string angle = fmt::format("angle {}", index);
    if (const auto* e = std::get_if<ParamExpression>(&m_params[index]))
        angle += " = " + e->to_string();
    throw std::invalid_argument(fmt::format(
        "{} on qubit{} {}: {} evaluates to {}; gate angles must be finite numbers.",
        m_gate.name(), qubits.size() == 1 ? "" : "s", where, angle,
        std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf")));
}

VariationalQuantumGate VariationalQuantumGate::remap(
    std::shared_ptr<Parameter> parameter,
    const std::unordered_map<std::size_t, std::size_t>& old_to_new) const {
    std::vector<VariationalGateParam> list;
    list.reserve(m_params.size());
    for (const auto& entry : m_params) {
        if (const auto* e = std::get_if<ParamExpression>(&entry))
            list.emplace_back(e->another_object(parameter, old_to_new));
        else
            list.emplace_back(entry);
    }
    return VariationalQuantumGate(m_gate, list, m_gate_type);
}

namespace {

std::string qubit_list(const QubitVector& qubits) {
    std::string text;
    for (std::size_t i = 0; i < qubits.size(); ++i) {
        if (i) text += ",";
        text += fmt::format("q[{}]", qubits[i]);
    }
    return text;
}

}  // namespace

std::string VariationalQuantumGate::to_string(int precision) const {
    std::string text;
    const QubitVector controls = m_gate.control_qubits();
    if (!controls.empty()) text += "CONTROL " + qubit_list(controls) + "\n";
    if (m_gate.is_dagger()) text += "DAGGER\n";

    if (m_gate_type == GateType::CP)
        text += "CR ";
    else if (m_gate_type == GateType::RPHI)
        text += "RPhi ";
    else
        text += m_gate.name() + " ";
    text += qubit_list(m_gate.target_qubits());

    if (m_params.empty()) {
        const std::vector<double> angles = m_gate.parameters();
        if (!angles.empty()) {
            text += ",(";
            for (std::size_t i = 0; i < angles.size(); ++i) {
                if (i) text += ",";
                text += fmt::format("{:.{}f}", angles[i], precision);
            }
            text += ")";
        }
    } else {
        text += ",(";
        for (std::size_t i = 0; i < m_params.size(); ++i) {
            if (i) text += ",";
            if (const auto* e = std::get_if<ParamExpression>(&m_params[i]))
                text += e->to_string();
            else
                text += fmt::format("{:.{}f}", std::get<double>(m_params[i]), precision);
        }
        text += ")";
    }
    text += "\n";
    if (m_gate.is_dagger()) text += "ENDDAGGER\n";
    if (!controls.empty()) text += "ENDCONTROL\n";
    return text;
}

}  // namespace Tavro3
