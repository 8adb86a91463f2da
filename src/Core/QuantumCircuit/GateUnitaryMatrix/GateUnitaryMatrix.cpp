#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"

#include <cstdint>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "Core/QuantumCircuit/ErrorReport.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/ConstantGateMatrices.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/ParametricGateMatrices.h"

namespace Tavro3 {
namespace {

constexpr const char* kLookup = "Tavro3::get_unitary_matrix";
constexpr const char* kOrderLookup = "Tavro3::get_unitary_matrix_order";

using OneArgFunction = std::function<MatrixXcd(double)>;
using OneArgTable = std::unordered_map<GateType, OneArgFunction>;

OneArgTable make_one_arg_table() {
    return OneArgTable{
        {GateType::P, [](double a) { return MatrixXcd(p_matrix(a)); }},
        {GateType::RX, [](double a) { return MatrixXcd(rx_matrix(a)); }},
        {GateType::RY, [](double a) { return MatrixXcd(ry_matrix(a)); }},
        {GateType::RZ, [](double a) { return MatrixXcd(rz_matrix(a)); }},
        {GateType::U1, [](double a) { return MatrixXcd(u1_matrix(a)); }},
        {GateType::CP, [](double a) { return MatrixXcd(cp_matrix(a)); }},
        {GateType::RYY, [](double a) { return MatrixXcd(ryy_matrix(a)); }},
        {GateType::RXX, [](double a) { return MatrixXcd(rxx_matrix(a)); }},
        {GateType::RZZ, [](double a) { return MatrixXcd(rzz_matrix(a)); }},
        {GateType::RZX, [](double a) { return MatrixXcd(rzx_matrix(a)); }},
    };
}

// The one-angle kinds' matrix functions, shared by both lookups.
const OneArgTable& one_arg_table() {
    static const OneArgTable table = make_one_arg_table();
    return table;
}

// Built as the library loads (ProcessLocks.h): a child forked while another
// thread built it on first use would wait for ever for the building to end.
[[maybe_unused]] const OneArgTable& g_one_arg_table_built = one_arg_table();

// Number of parameters a kind reads (0 for the fixed kinds and invalid ones).
std::size_t parameters_read(GateType type) {
    switch (type) {
        case GateType::P: case GateType::RX: case GateType::RY: case GateType::RZ:
        case GateType::U1: case GateType::CP: case GateType::RYY: case GateType::RXX:
        case GateType::RZZ: case GateType::RZX:
            return 1;
        case GateType::RPHI: case GateType::U2:
            return 2;
        case GateType::U3:
            return 3;
        case GateType::U4: case GateType::CU:
            return 4;
        default:
            return 0;
    }
}

void check_parameter_count(GateType type, const std::vector<double>& params,
                           const char* function) {
    const std::size_t needed = parameters_read(type);
    if (params.size() < needed)
        report_error(__FILE__, __LINE__, function,
                     fmt::format("gate type {} needs {} parameters, got {}.", static_cast<int>(type),
                                 needed, params.size()));
}

void check_target_count(const QGate& gate, const QubitVector& targets, std::size_t needed) {
    if (targets.size() < needed)
        report_error(__FILE__, __LINE__, kOrderLookup,
                     fmt::format("gate type {} needs {} target qubits, got {}.",
                                 static_cast<int>(gate.gate_type()), needed, targets.size()));
}

// The constant matrix of a fixed kind, or an empty matrix for any other kind.
MatrixXcd fixed_matrix(GateType type) {
    const auto& m = get_constant_gate_matrices();
    switch (type) {
        case GateType::P0: return m.P0;
        case GateType::P1: return m.P1;
        case GateType::I: return m.I;
        case GateType::X: return m.X;
        case GateType::Y: return m.Y;
        case GateType::Z: return m.Z;
        case GateType::X1: return m.X1;
        case GateType::Y1: return m.Y1;
        case GateType::Z1: return m.Z1;
        case GateType::H: return m.H;
        case GateType::T: return m.T;
        case GateType::S: return m.S;
        case GateType::P00: return m.P00;
        case GateType::P11: return m.P11;
        case GateType::CNOT: return m.CNOT;
        case GateType::CZ: return m.CZ;
        case GateType::MS: return m.MS;
        case GateType::ISWAP: return m.ISWAP;
        case GateType::SQISWAP: return m.SQISWAP;
        case GateType::SWAP: return m.SWAP;
        case GateType::TOFFOLI: return m.TOFFOLI;
        default: return MatrixXcd();
    }
}

// The matrix of one of the kinds that the one-angle table does not hold, or an
// empty matrix for a kind that is neither fixed nor parametric.
MatrixXcd multi_angle_matrix(GateType type, const std::vector<double>& p) {
    switch (type) {
        case GateType::RPHI: return rphi_matrix(p[0], p[1]);
        case GateType::U2: return u2_matrix(p[0], p[1]);
        case GateType::U3: return u3_matrix(p[0], p[1], p[2]);
        case GateType::U4: return u4_matrix(p[0], p[1], p[2], p[3]);
        case GateType::CU: return cu_matrix(p[0], p[1], p[2], p[3]);
        default: return MatrixXcd();
    }
}

// Exchanges the two qubits of a 4x4 matrix: R(p(i), p(j)) = M(i, j), rows first.
MatrixXcd exchange_two_qubits(const MatrixXcd& m) {
    const auto& p = get_qubit_order_permutations().two_qubit;
    MatrixXcd rows(4, 4), result(4, 4);
    for (int i = 0; i < 4; ++i) rows.row(p[i]) = m.row(i);
    for (int j = 0; j < 4; ++j) result.col(p[j]) = rows.col(j);
    return result;
}

}  // namespace

MatrixXcd get_unitary_matrix(GateType type, std::vector<double> params) {
    const OneArgTable& gate_with_one_arg_functions = one_arg_table();

    MatrixXcd fixed = fixed_matrix(type);
    if (fixed.size() != 0) return fixed;
    check_parameter_count(type, params, kLookup);
    if (parameters_read(type) == 1) {
        auto it = gate_with_one_arg_functions.find(type);
        if (it == gate_with_one_arg_functions.end())
            TAVRO3_REPORT(476, kLookup, "invalid type for gate_with_one_arg_functions.");
        return it->second(params[0]);
    }
    MatrixXcd multi = multi_angle_matrix(type, params);
    if (multi.size() != 0) return multi;
    TAVRO3_REPORT(491, kLookup, fmt::format("invalid gate type : {}", static_cast<int>(type)));
}

MatrixXcd get_unitary_matrix_order(const QGate& gate, std::vector<double> params) {
    const OneArgTable& gate_with_one_arg_functions = one_arg_table();

    const GateType type = gate.gate_type();
    const QubitVector targets = gate.target_qubits();
    switch (type) {
        case GateType::CNOT: {
            check_target_count(gate, targets, 2);
            if (targets[0] > targets[1]) return get_constant_gate_matrices().CNOT;
            return GateUnitaryMatrixUtils::get_controlled_unitary_low_control(
                get_constant_gate_matrices().X);
        }
        case GateType::CU: {
            check_parameter_count(type, params, kOrderLookup);
            check_target_count(gate, targets, 2);
            MatrixXcd m = cu_matrix(params[0], params[1], params[2], params[3]);
            return targets[0] > targets[1] ? m : exchange_two_qubits(m);
        }
        case GateType::RZX: {
            check_parameter_count(type, params, kOrderLookup);
            check_target_count(gate, targets, 2);
            auto it = gate_with_one_arg_functions.find(type);
            if (it == gate_with_one_arg_functions.end())
                TAVRO3_REPORT(360, kOrderLookup, "invalid type for gate_with_one_arg_functions.");
            MatrixXcd m = it->second(params[0]);
            return targets[0] < targets[1] ? m : exchange_two_qubits(m);
        }
        case GateType::TOFFOLI:
            // Bit m of the index is the m-th smallest target, whatever the list
            // order, as the simulators apply it: the smallest qubit is flipped.
            check_target_count(gate, targets, 3);
            return get_constant_gate_matrices().TOFFOLI;
        case GateType::ORACLE: {
            // Two targets: bit b of the stored matrix stands for the b-th listed
            // target. One target, or three and more: bit m already stands for the
            // m-th smallest target, as the simulators read it.
            MatrixXcd m = gate.oracle_matrix();
            if (targets.size() == 2 && targets[0] > targets[1]) {
                m.row(1).swap(m.row(2));
                m.col(1).swap(m.col(2));
            }
            return m;
        }
        default:
            break;
    }

    MatrixXcd fixed = fixed_matrix(type);
    if (fixed.size() != 0) return fixed;
    check_parameter_count(type, params, kOrderLookup);
    if (parameters_read(type) == 1) {
        auto it = gate_with_one_arg_functions.find(type);
        if (it == gate_with_one_arg_functions.end())
            TAVRO3_REPORT(343, kOrderLookup, "invalid type for gate_with_one_arg_functions.");
        return it->second(params[0]);
    }
    MatrixXcd multi = multi_angle_matrix(type, params);
    if (multi.size() != 0) return multi;
    TAVRO3_REPORT(406, kOrderLookup,
                  fmt::format("invalid gate type : {}", static_cast<int>(type)));
}

}  // namespace Tavro3
