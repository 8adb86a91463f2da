#pragma once
// Gate factories of the variational layer: rotations whose angle is an
// expression (variational gates), and the plain RY, RZ, X, Y and Z gates that
// the derivative rules and the decompositions build with.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Variational/ParamExpression.h"
#include "Variational/VariationalQuantumGate.h"

namespace Tavro3 {

VariationalQuantumGate RX(Qubit qubit, OMCParamSystem::ParamExpression angle);
VariationalQuantumGate RY(Qubit qubit, OMCParamSystem::ParamExpression angle);
VariationalQuantumGate RZ(Qubit qubit, OMCParamSystem::ParamExpression angle);

QGate RY(Qubit qubit, double angle);
QGate RZ(Qubit qubit, double angle);
QGate X(Qubit qubit);
QGate Y(Qubit qubit);
QGate Z(Qubit qubit);

}  // namespace Tavro3
