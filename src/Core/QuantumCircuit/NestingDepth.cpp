// The bound on the nesting of circuits and programs.
#include "Core/QuantumCircuit/NestingDepth.h"

#include <string>

#include "Core/QuantumCircuit/ErrorReport.h"

namespace Tavro3 {

std::uint32_t nested_depth(std::uint32_t child_depth, const char* function) {
    if (child_depth >= kMaxNestingDepth)
        TAVRO3_REPORT(__LINE__, function,
                      "circuits and programs nest at most " + std::to_string(kMaxNestingDepth) +
                          " levels deep.");
    return child_depth + 1;
}

}  // namespace Tavro3
