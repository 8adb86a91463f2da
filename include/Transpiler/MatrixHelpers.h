#pragma once
// Small matrix operations shared by the two-qubit synthesis, the decompositions
// and the translation passes. In a 4x4 matrix of a qubit pair, index bit 1
// belongs to the high-order qubit and bit 0 to the low-order one.
#include <Eigen/Dense>

namespace Tavro3 {

// (2p + r, 2q + s) = A(p, q) * B(r, s): A acts on the high-order bit.
Eigen::Matrix4cd kron_2x2(const Eigen::Matrix2cd& a, const Eigen::Matrix2cd& b);

// Whether U is a tensor product of two 2x2 matrices (the rearranged matrix has
// exactly one singular value above 1e-6).
bool is_kron_product(const Eigen::Matrix4cd& u);

// Splits U ~ A (x) B; A is the high-order factor, B the low-order one. Each
// entry of A gets the sign whose product reproduces its sub-block more closely,
// so exact products come out unchanged and near-products stay near.
void split_kron_product(const Eigen::Matrix4cd& u, Eigen::Matrix2cd& a, Eigen::Matrix2cd& b);

// |1 - |sum conj(A_ij) B_ij| / n| < tolerance, n the row count; true for
// unitaries that differ by a global phase. Throws std::invalid_argument when
// the shapes differ.
bool equal_up_to_phase(const Eigen::MatrixXcd& a, const Eigen::MatrixXcd& b, double tolerance);

}  // namespace Tavro3
