// Derivative rules of the variational rotations.
//
// RX, RY, RZ (types 16 to 18) are R(t) = exp(-i t/2 G) with G = X, Y or Z, so
// dR/dt = -i/2 G R. The controlled rotations (48 to 50, control c, target q)
// are CR(t) = |0><0|_c + |1><1|_c R_q(t), so dCR/dt = -i/2 |1><1|_c G_q R_q
// = -i/4 (I - Z_c) G_q R_q, which equals -i/4 (I - Z_c) G_q CR on every state.
// A daggered gate is R(t)^dagger = R(-t), whose derivative is +i/2 G R^dagger:
// the coefficients are conjugated and the rotation in a term stays daggered.
#include "Variational/DerivativeTerm.h"

#include <stdexcept>
#include <string>
#include <variant>

#include "Variational/VariationalGateFactories.h"

namespace Tavro3 {

using OMCParamSystem::ParamExpression;

namespace {

constexpr std::complex<double> kHalf{0.0, -0.5};
constexpr std::complex<double> kQuarter{0.0, -0.25};

// The Pauli generator of a rotation type, or GATE_UNDEFINED for other types.
GateType generator_of(GateType type) {
    switch (static_cast<int>(type)) {
        case GateType::RX:
        case 48:
            return GateType::X;
        case GateType::RY:
        case 49:
            return GateType::Y;
        case GateType::RZ:
        case 50:
            return GateType::Z;
        default:
            return GateType::GATE_UNDEFINED;
    }
}

bool is_controlled_rotation(GateType type) {
    const int t = type;
    return t >= 48 && t <= 50;
}

// Name of the type for messages; the controlled rotations have none in the tables.
std::string type_label(GateType type) {
    if (is_controlled_rotation(type)) return std::to_string(static_cast<int>(type));
    return gate_name_of(type);
}

// Refuses what no derivative rule covers; returns the gate's qubits.
QubitVector checked_qubits(const VariationalQuantumGate& gate) {
    const GateType type = gate.gate_type();
    if (generator_of(type) == GateType::GATE_UNDEFINED)
        throw std::runtime_error("Cannot implement gradient for GateType:" + gate_name_of(type));
    const QubitVector qubits = gate.qubits();
    if (is_controlled_rotation(type)) {
        if (qubits.size() > 2)
            throw std::runtime_error("Cannot implement gradient for GateType:" +
                                     type_label(type) + " with more than one control qubit");
    } else if (!gate.gate().control_qubits().empty()) {
        throw std::runtime_error("Cannot implement gradient for GateType:" + type_label(type) +
                                 " with control qubits");
    }
    return qubits;
}

QGate pauli_gate(GateType letter, Qubit qubit) {
    switch (static_cast<int>(letter)) {
        case GateType::X:
            return X(qubit);
        case GateType::Y:
            return Y(qubit);
        default:
            return Z(qubit);
    }
}

// The term's rotation: the expression factory of the type on `qubit`,
// daggered like the gate it differentiates.
VariationalQuantumGate rotation(GateType generator, Qubit qubit, const ParamExpression& e,
                                bool dagger) {
    VariationalQuantumGate r = generator == GateType::X   ? RX(qubit, e)
                               : generator == GateType::Y ? RY(qubit, e)
                                                          : RZ(qubit, e);
    if (!dagger) return r;
    QGate g = r.gate();
    g.dagger_in_place();
    return VariationalQuantumGate(g, r.param_list(), r.gate_type());
}

std::complex<double> adjusted(std::complex<double> c, bool dagger) {
    return dagger ? std::conj(c) : c;
}

}  // namespace

std::vector<PauliDerivativeTerm> pauli_derivative_terms(const VariationalQuantumGate& gate) {
    std::vector<PauliDerivativeTerm> terms;
    if (!gate.is_variational()) return terms;
    std::get<ParamExpression>(gate.param_list().front());
    const QubitVector qubits = checked_qubits(gate);
    const GateType type = gate.gate_type();
    const GateType g = generator_of(type);
    const bool dagger = gate.gate().is_dagger();
    if (is_controlled_rotation(type)) {
        const Qubit c = qubits.at(0);
        const Qubit t = qubits.at(1);
        terms.push_back({adjusted(kQuarter, dagger), {{t, g}}});
        terms.push_back({adjusted(-kQuarter, dagger), {{c, GateType::Z}, {t, g}}});
    } else {
        terms.push_back({adjusted(kHalf, dagger), {{qubits.at(0), g}}});
    }
    return terms;
}

void VariationalQuantumGate::gradient_terms(std::vector<DerivativeTerm>& terms) const {
    if (m_params.empty()) return;
    const ParamExpression& e = std::get<ParamExpression>(m_params.front());
    const QubitVector qubits = checked_qubits(*this);
    const GateType g = generator_of(m_gate_type);
    const bool dagger = m_gate.is_dagger();

    std::vector<DerivativeTerm> own;
    if (is_controlled_rotation(m_gate_type)) {
        const Qubit c = qubits.at(0);
        const Qubit t = qubits.at(1);
        DerivativeTerm first{adjusted(kQuarter, dagger), {}};
        first.circuit.append(rotation(g, t, e, dagger));
        first.circuit.append(pauli_gate(g, t));
        DerivativeTerm second{adjusted(-kQuarter, dagger), {}};
        second.circuit.append(Z(c));
        second.circuit.append(rotation(g, t, e, dagger));
        second.circuit.append(pauli_gate(g, t));
        own.push_back(std::move(first));
        own.push_back(std::move(second));
    } else {
        const Qubit q = qubits.at(0);
        DerivativeTerm term{adjusted(kHalf, dagger), {}};
        term.circuit.append(rotation(g, q, e, dagger));
        term.circuit.append(pauli_gate(g, q));
        own.push_back(std::move(term));
    }
    for (auto& t : own) terms.push_back(std::move(t));
}

}  // namespace Tavro3
