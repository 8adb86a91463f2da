#pragma once
// Controlled forms of gate matrices.
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace Tavro3 {
namespace GateUnitaryMatrixUtils {

// 4x4 with U on index bit 0 when index bit 1 (the control) is 1.
Eigen::Matrix4cd get_controlled_unitary(const Eigen::Matrix2cd& u);
// 4x4 with U on index bit 1 when index bit 0 (the control) is 1.
Eigen::Matrix4cd get_controlled_unitary_low_control(const Eigen::Matrix2cd& u);

// Every string obtained from `pattern` by setting each '0' to '0' or '1', in
// ascending order of the strings read as base-2 numbers (first character most
// significant). The empty pattern gives one empty string.
std::vector<std::string> expand_bit_pattern(const std::string& pattern);

// U (in ascending target order) embedded into the identity over controls and
// targets: bit b of an index is the b-th smallest of all the gate's qubits, and
// U acts where every control bit is 1.
MatrixXcd get_multi_controlled_unitary(const MatrixXcd& u, const QubitVector& controls,
                                       const QubitVector& targets);

}  // namespace GateUnitaryMatrixUtils
}  // namespace Tavro3
