// i times the Pauli matrices.
#include "Transpiler/Decomposition/PauliConstants.h"

#include <complex>

namespace Tavro3 {
namespace {

Eigen::Matrix2cd matrix_2x2(std::complex<double> m00, std::complex<double> m01,
                            std::complex<double> m10, std::complex<double> m11) {
    Eigen::Matrix2cd m;
    m << m00, m01, m10, m11;
    return m;
}

constexpr std::complex<double> kI(0.0, 1.0);

}  // namespace

const Eigen::Matrix2cd kIPauliX = matrix_2x2(0, kI, kI, 0);
const Eigen::Matrix2cd kIPauliY = matrix_2x2(0, 1, -1, 0);
const Eigen::Matrix2cd kIPauliZ = matrix_2x2(kI, 0, 0, -kI);

}  // namespace Tavro3
