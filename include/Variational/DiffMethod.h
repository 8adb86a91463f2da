#pragma once
// Differentiation methods of the gradient requests.

namespace Tavro3 {

enum class DiffMethod : int {
    ADJOINT_DIFF = 1,
};

}  // namespace Tavro3
