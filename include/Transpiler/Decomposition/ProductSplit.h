#pragma once
// Split of a two-qubit unitary that is a tensor product of one-qubit unitaries.
#include <Eigen/Dense>

namespace Tavro3 {

// U = e^{i phase} (left (x) right): `left` acts on index bit 1 (the pair's
// second qubit), `right` on index bit 0 (the first qubit); both have
// determinant 1.
struct ProductGateFactors {
    double phase = 0.0;
    Eigen::Matrix2cd right;
    Eigen::Matrix2cd left;
};

// Splits a 4x4 tensor product of unitaries. Throws std::runtime_error with
// "decompose_two_qubit_product_gate: unable to decompose: detR < 0.1" or
// "... detL < 0.9" when a factor cannot be read off, and
// "decompose_two_qubit_product_gate: decomposition failed: deviation too large"
// when the factors do not reproduce U (|trace(K^H U)| off 4 by more than 1e-8).
ProductGateFactors decompose_two_qubit_product_gate(const Eigen::Matrix4cd& u);

// fmod(x, m) (sign of x), plus m when that remainder is negative.
double fmod_non_negative(double x, double m);

}  // namespace Tavro3
