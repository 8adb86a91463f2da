#pragma once
// Eigen-decomposition of a unitary (more generally, normal) matrix through one
// Hermitian eigen-decomposition, several times cheaper than a Schur form.
#include <Eigen/Dense>

namespace Tavro3 {

// X = V diag(eigenvalues) V^H with V unitary. Returns false, leaving the
// outputs unspecified, when V^H X V stays off-diagonal by more than 1e-13 in
// some entry: X is not normal (or not well scaled), and the caller needs a
// general method such as the Schur form.
bool diagonalize_normal(const Eigen::MatrixXcd& x, Eigen::VectorXcd& eigenvalues, Eigen::MatrixXcd& vectors);

}  // namespace Tavro3
