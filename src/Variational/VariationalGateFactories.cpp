// Rotations over expressions and the plain RY, RZ, X, Y and Z gates.
#include "Variational/VariationalGateFactories.h"

#include <utility>

namespace Tavro3 {

using OMCParamSystem::ParamExpression;

// The first three wrap a fixed rotation built at angle 0.0 with one parameter expression, and
// feeding the gate rebuilds it at the expression's value; the others build fixed gates directly
// through gate_implementation().
VariationalQuantumGate RX(Qubit qubit, ParamExpression angle) {
    // The constructor sets the gate kind to the type given last and records the expression's
    // Parameter and placeholders.
    return VariationalQuantumGate(RX(qubit, 0.0), {std::move(angle)}, GateType::RX);
}

VariationalQuantumGate RY(Qubit qubit, ParamExpression angle) {
    return VariationalQuantumGate(RY(qubit, 0.0), {std::move(angle)}, GateType::RY);
}

VariationalQuantumGate RZ(Qubit qubit, ParamExpression angle) {
    return VariationalQuantumGate(RZ(qubit, 0.0), {std::move(angle)}, GateType::RZ);
}

QGate RY(Qubit qubit, double angle) {
    return gate_implementation().implement(GateType::RY, {qubit}, {}, {angle});
}

QGate RZ(Qubit qubit, double angle) {
    return gate_implementation().implement(GateType::RZ, {qubit}, {}, {angle});
}

QGate X(Qubit qubit) { return gate_implementation().implement(GateType::X, {qubit}, {}, {}); }

QGate Y(Qubit qubit) { return gate_implementation().implement(GateType::Y, {qubit}, {}, {}); }

QGate Z(Qubit qubit) { return gate_implementation().implement(GateType::Z, {qubit}, {}, {}); }

}  // namespace Tavro3
