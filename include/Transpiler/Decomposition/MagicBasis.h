#pragma once
// The magic basis of two qubits and the simultaneous diagonalisation of the
// real and imaginary parts of a complex symmetric unitary, the two numeric
// steps that expose the Weyl coordinates of a two-qubit unitary.
//
// The unnormalised magic basis B has the rows (1, i, 0, 0), (0, 0, i, 1),
// (0, 0, i, -1), (1, -i, 0, 0); B B^H = 2 I. With Bn = B / sqrt(2), XX, YY and
// ZZ become diag(1, -1, 1, -1), diag(-1, 1, 1, -1) and diag(1, 1, -1, -1).
#include <Eigen/Dense>

namespace Tavro3 {

// into = true: (B^H / 2) M B, M expressed in the magic basis.
// into = false: B M (B^H / 2), back to the computational basis.
Eigen::Matrix4cd magic_basis_transform(const Eigen::Matrix4cd& m, bool into);

// M2 = P diag(d) P^T with P real orthogonal (stored as a complex matrix with
// zero imaginary parts, columns in ascending eigenvalue order of the real
// combination that produced them) and d(k) = (P^T M2 P)(k, k).
struct SymmetricDiagonalization {
    Eigen::Matrix4cd p;
    Eigen::Vector4cd d;
};

// Diagonalises a complex symmetric unitary M2 by eigen-decomposing random real
// combinations c Re M2 + d Im M2 (which share their eigenvectors with M2) until
// one reproduces M2 within relative precision 1e-13. Each call seeds its own
// 32-bit Mersenne Twister from the standard random device, so the column order
// and signs of P may differ between calls. Throws std::runtime_error
// "Eigen decomposition failed!" when the eigen solver fails or no combination
// is accepted within 100 tries (M2 then is not a complex symmetric unitary).
SymmetricDiagonalization diagonalize_complex_symmetric(const Eigen::Matrix4cd& m2);

}  // namespace Tavro3
