#pragma once
// i times the Pauli matrices, shared by the Weyl decomposition, its forms and
// the two-qubit basis decomposer. Filled once during static initialisation,
// before every other source's initialisers: the shared basis decomposer is
// built as the library loads, and reads them.
#include <Eigen/Dense>

namespace Tavro3 {

extern const Eigen::Matrix2cd kIPauliX;  // [[0, i], [i, 0]]
extern const Eigen::Matrix2cd kIPauliY;  // [[0, 1], [-1, 0]]
extern const Eigen::Matrix2cd kIPauliZ;  // [[i, 0], [0, -i]]

}  // namespace Tavro3
