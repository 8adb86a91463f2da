#pragma once
// One gate of a circuit template whose angles are numbers or expressions over
// the elements of a parameter tensor. Feeding it with the values bound to the
// tensor gives the concrete gate.
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Variational/ParamExpression.h"
#include "Variational/Parameter.h"

namespace Tavro3 {

struct DerivativeTerm;

// One angle of a variational gate: a number or an expression.
using VariationalGateParam = std::variant<double, OMCParamSystem::ParamExpression>;

// Gate types of the controlled rotations: the first qubit (control qubits come
// first in VariationalQuantumGate::qubits) is the control, the second the target.
// These numbers have no entry in the gate-type name tables.
constexpr GateType CONTROLLED_RX = static_cast<GateType>(48);
constexpr GateType CONTROLLED_RY = static_cast<GateType>(49);
constexpr GateType CONTROLLED_RZ = static_cast<GateType>(50);

class VariationalQuantumGate {
public:
    // A fixed gate: no angles of its own, the gate's own type.
    explicit VariationalQuantumGate(const QGate& gate);
    // With an empty list this is the fixed gate and `type` is ignored. Otherwise
    // every expression must refer to one and the same Parameter; the gate takes
    // `type`, which may differ from the wrapped gate's own type.
    VariationalQuantumGate(const QGate& gate, const std::vector<VariationalGateParam>& params,
                           GateType type);

    GateType gate_type() const { return m_gate_type; }
    std::vector<VariationalGateParam> params() const { return m_params; }
    // The parameter list without a copy.
    const std::vector<VariationalGateParam>& param_list() const { return m_params; }
    bool is_variational() const { return m_variational; }
    std::shared_ptr<Parameter> parameter() const { return m_parameter; }
    // Control qubits of the wrapped gate followed by its targets.
    QubitVector qubits() const { return m_gate.qubits(); }
    const std::set<std::size_t>& placeholders() const { return m_placeholders; }
    const QGate& gate() const { return m_gate; }

    // The concrete gate for the values now bound to the Parameter. Evaluating
    // an expression refreshes its cached node values, hence not const. An
    // angle that evaluates to NaN or infinity is refused (invalid argument)
    // with a message naming the gate, its qubits and the expression.
    QGate feed();

    // The same gate on `parameter`, every placeholder renumbered through `old_to_new`.
    VariationalQuantumGate remap(
        std::shared_ptr<Parameter> parameter,
        const std::unordered_map<std::size_t, std::size_t>& old_to_new) const;

    // Text line(s) of the gate, angles in fixed notation with `precision` digits.
    std::string to_string(int precision) const;

    // Appends the terms whose sum is the derivative of the gate's unitary with
    // respect to its first angle (see DerivativeTerm.h).
    void gradient_terms(std::vector<DerivativeTerm>& terms) const;

private:
    [[noreturn]] void throw_non_finite_angle(std::size_t index, double value) const;

    std::vector<VariationalGateParam> m_params;
    std::shared_ptr<Parameter> m_parameter;
    std::set<std::size_t> m_placeholders;
    bool m_variational = false;
    GateType m_gate_type = GateType::GATE_UNDEFINED;
    QGate m_gate;
};

}  // namespace Tavro3
