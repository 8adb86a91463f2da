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

// Initialised ahead of the default priority, whatever the order in which the
// sources are linked: other sources' load-time initialisers read them (the
// shared basis decomposer, TwoQubitBasisDecomposer.cpp).
#define TAVRO3_BEFORE_OTHER_INITIALISERS __attribute__((init_priority(101)))
const Eigen::Matrix2cd kIPauliX TAVRO3_BEFORE_OTHER_INITIALISERS = matrix_2x2(0, kI, kI, 0);
const Eigen::Matrix2cd kIPauliY TAVRO3_BEFORE_OTHER_INITIALISERS = matrix_2x2(0, 1, -1, 0);
const Eigen::Matrix2cd kIPauliZ TAVRO3_BEFORE_OTHER_INITIALISERS = matrix_2x2(kI, 0, 0, -kI);
#undef TAVRO3_BEFORE_OTHER_INITIALISERS

}  // namespace Tavro3
