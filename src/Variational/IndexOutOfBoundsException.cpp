/*
 * Defines the exception's what() text, one fixed message for every instance.
 */
#include "Variational/IndexOutOfBoundsException.h"

namespace Tavro3 {

const char* IndexOutOfBoundsException::what() const noexcept { return "Unknown exception"; }

}  // namespace Tavro3
