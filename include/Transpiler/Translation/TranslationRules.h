#pragma once
// The built-in gate translation rules. Each takes one gate and returns new gates
// that act as it does up to a global phase; rules read only the gate's qubits
// (controls first, then targets) and parameters, or its matrix, and ignore its
// dagger flag.
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace Tavro3 {
namespace translation {

using Gates = std::vector<QGate>;


// Angle reduced into [0, 2 pi).
double reduce_angle(double x);

// Builders of plain gates (no controls, dagger clear).
QGate make_gate(GateType type, const QubitVector& targets, const std::vector<double>& parameters = {});
// A U3 gate equal to the 2x2 unitary `m` up to a global phase.
QGate u3_from_matrix(Qubit q, const Eigen::Matrix2cd& m);

// One-qubit rules.
Gates u3_to_rz_rx(const QGate& g);
Gates u3_to_rz_x1(const QGate& g);
Gates u3_to_u4(const QGate& g);
Gates h_to_rz_x1(const QGate& g);
Gates s_to_rz(const QGate& g);
Gates t_to_rz(const QGate& g);
Gates p_to_rz(const QGate& g);
Gates x_to_x1(const QGate& g);
Gates y_to_rz_x1(const QGate& g);
Gates z_to_rz(const QGate& g);
Gates i_to_u1(const QGate& g);
Gates u3_to_rphi_rz(const QGate& g);
Gates y1_to_rz_x1(const QGate& g);
Gates rx_to_rz_x1(const QGate& g);
Gates ry_to_rz_x1(const QGate& g);
Gates rphi_to_u3(const QGate& g);
Gates rz_to_u1(const QGate& g);
Gates z_to_u1(const QGate& g);
Gates t_to_u1(const QGate& g);
Gates s_to_u1(const QGate& g);
Gates u1_to_u3(const QGate& g);
Gates u2_to_u3(const QGate& g);
Gates u4_to_u3(const QGate& g);
Gates y_to_u3(const QGate& g);
Gates ry_to_u3(const QGate& g);
Gates x_to_u3(const QGate& g);
Gates rx_to_u3(const QGate& g);
Gates h_to_u2(const QGate& g);
Gates x_to_rx(const QGate& g);
Gates x1_to_rx(const QGate& g);
Gates y_to_ry(const QGate& g);
Gates h_to_rx_ry(const QGate& g);

// Two-qubit rules; for the controlled kinds 40 to 54 the first qubit is the
// control and the second the target.
Gates ch_to_cnot_h_p(const QGate& g);
Gates cu1_to_cnot_u1(const QGate& g);
Gates cu2_to_cnot_u1_u3(const QGate& g);
Gates cu3_to_cnot_u1_u3(const QGate& g);
Gates cu_to_cnot_p_u3(const QGate& g);
Gates cp_to_cnot_p(const QGate& g);
Gates cy_to_cnot_p(const QGate& g);
Gates cz_to_cnot_h(const QGate& g);
Gates crx_to_cnot_u1_u3(const QGate& g);
Gates cry_to_cnot_ry(const QGate& g);
Gates crz_to_rz_cnot(const QGate& g);
Gates crphi_to_oracle(const QGate& g);
Gates rxx_to_rz_cnot_h(const QGate& g);
Gates ryy_to_rz_cnot_rx(const QGate& g);
Gates rzx_to_rz_cnot_h(const QGate& g);
Gates rzz_to_rz_cnot(const QGate& g);
Gates ms_to_cz_u3(const QGate& g);
Gates cz_to_u3_ms(const QGate& g);
Gates cz_to_ms_rphi(const QGate& g);
Gates iswap_to_cnot_s_h(const QGate& g);
Gates sqiswap_to_cz_rz_x1(const QGate& g);
Gates swap_to_cnot(const QGate& g);
Gates cnot_to_cz_rz_x1(const QGate& g);
Gates cnot_to_cp_u3(const QGate& g);
// A two-qubit oracle through the shared two-qubit decomposer over CZ.
Gates translate_oracle_to_cx_u4(const QGate& g);

}  // namespace translation
}  // namespace Tavro3
