// The basis of the synthesis over CZ: the Weyl record of CZ and the fixed
// one-qubit factors that the circuits with two and three CZ gates place
// between their gates. Everything here depends on CZ alone.
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.h"

#include <cmath>
#include <complex>

#include "Transpiler/Decomposition/CZGate.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/ParametricGateMatrices.h"
#include "Transpiler/Decomposition/PauliConstants.h"

namespace Tavro3 {
namespace {

using cd = std::complex<double>;
using Eigen::Matrix2cd;

Matrix2cd matrix_2x2(cd m00, cd m01, cd m10, cd m11) {
    Matrix2cd m;
    m << m00, m01, m10, m11;
    return m;
}

}  // namespace

Eigen::Matrix2cd rz_factor(double t) { return rz_matrix(t); }

TwoQubitBasisDecomposer::TwoQubitBasisDecomposer() {
    cz_weyl.compute(CZ(0, 1).matrix(true));
    compute_fixed_factors();
}

void TwoQubitBasisDecomposer::compute_fixed_factors() {
    const cd i(0.0, 1.0);
    const double b = cz_weyl.b;
    const double s = 0.7071067811865475;
    const cd ep = std::polar(1.0, b), em = std::polar(1.0, -b);
    const cd e2p = std::polar(1.0, 2.0 * b), e2m = std::polar(1.0, -2.0 * b);
    const cd over_1pi = cd(1.0, 0.0) / cd(1.0, 1.0);
    const cd over_1mi = cd(1.0, 0.0) / cd(1.0, -1.0);
    const double cos2b = std::cos(2.0 * b), sin2b = std::sin(2.0 * b);

    const Matrix2cd w1 = over_1pi * matrix_2x2(-i * em, em, -i * ep, -ep);
    const Matrix2cd w2 = s * matrix_2x2(i * em, -em, ep, -i * ep);
    const Matrix2cd w3 = over_1pi * matrix_2x2(i, i, -1.0, 1.0);
    const Matrix2cd w4 = s * matrix_2x2(i, 1.0, -1.0, -i);
    const Matrix2cd w5 = s * matrix_2x2(1.0 + i * cos2b, i * sin2b, i * sin2b, 1.0 - i * cos2b);
    const Matrix2cd w6 = over_1mi * matrix_2x2(-i * e2m, e2m, i * e2p, e2p);
    const Matrix2cd w7 = s * matrix_2x2(1.0, -1.0, 1.0, 1.0);
    const Matrix2cd w8 = matrix_2x2(0.0, 1.0, -1.0, 0.0);
    const Matrix2cd w9 = s * matrix_2x2(em, em, -ep, ep);
    const Matrix2cd w10 = matrix_2x2(i * ep, 0.0, 0.0, -i * em);
    const Matrix2cd w11 = over_1mi * matrix_2x2(ep, -em, -i * ep, -i * em);

    const Matrix2cd l1d = Matrix2cd(cz_weyl.k1_left).adjoint();
    const Matrix2cd r1d = Matrix2cd(cz_weyl.k1_right).adjoint();
    const Matrix2cd l2d = Matrix2cd(cz_weyl.k2_left).adjoint();
    const Matrix2cd r2d = Matrix2cd(cz_weyl.k2_right).adjoint();

    cz3_layer4_left = w9 * l1d;
    cz3_layer4_right = w10 * r1d;
    cz3_layer3_left = l2d * w5 * l1d;
    cz3_layer3_right_a = r2d * w11;
    cz3_layer3_right_b = w6 * r1d;
    cz3_layer2_left_a = l2d * w7;
    cz3_layer2_left_b = w1 * l1d;
    cz3_layer2_right_a = r2d * w8;
    cz3_layer2_right_b = w2 * r1d;
    cz3_layer1_left = l2d * w3;
    cz3_layer1_right = r2d * w4;
    cz2_layer3_left = w3.adjoint() * l1d;
    cz2_layer3_right = w4.adjoint() * kIPauliZ * r1d;
    cz2_layer2_left_a = l2d * w1.adjoint();
    cz2_layer2_left_b = w1 * l1d;
    cz2_layer2_right_a = r2d * kIPauliZ * w2.adjoint();
    cz2_layer2_right_b = w2 * r1d;
    cz2_layer1_left = l2d * w3;
    cz2_layer1_right = r2d * w4;
}

const TwoQubitBasisDecomposer& shared_basis_decomposer() {
    static const TwoQubitBasisDecomposer instance;
    return instance;
}

namespace {

// Built as the library loads (ProcessLocks.h): a child forked while another
// thread built it on first use would wait for ever for the building to end.
[[maybe_unused]] const TwoQubitBasisDecomposer& g_shared_decomposer_built = shared_basis_decomposer();

}  // namespace

}  // namespace Tavro3
