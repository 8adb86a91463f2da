#pragma once
// The fixed matrices of the gate kinds that take no angle, and the index
// permutation that exchanges the two qubits of a two-qubit matrix. Both records
// are built once, on first use, and only read afterwards.
//
// Matrix convention: row = output basis index, column = input basis index,
// bit 0 of an index is its least significant bit, storage is column-major.
// CNOT has its control on index bit 1; TOFFOLI its controls on bits 2 and 1.
#include <array>
#include <cstdint>

#include <Eigen/Dense>

namespace Tavro3 {

struct constant_gate_matrices {
    Eigen::Matrix2cd P0, P1;
    Eigen::Matrix4cd P00, P11;
    Eigen::Matrix2cd I, X, Y, Z, X1, Y1, Z1, H, T, S;
    Eigen::Matrix4cd CZ, CNOT, MS, SWAP, ISWAP, SQISWAP;
    Eigen::MatrixXcd TOFFOLI;  // 8x8
};

struct qubit_order_permutations {
    // Exchanges index bits 0 and 1 of a two-qubit index: 0, 2, 1, 3.
    std::array<std::int32_t, 4> two_qubit;
};

const constant_gate_matrices& get_constant_gate_matrices();
const Eigen::Matrix2cd& get_identity_gate_matrix();
const qubit_order_permutations& get_qubit_order_permutations();

}  // namespace Tavro3
