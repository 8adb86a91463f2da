// The search of a program's nesting for conditional and loop parts.
#include "Core/QuantumCircuit/ControlFlowParts.h"

#include "Core/QuantumCircuit/NestedPrograms.h"

namespace Tavro3 {

bool holds_control_flow(const QProg& prog) {
    return any_nested_program(prog, [](const QProg& current) { return current.kind() != PROG_PLAIN; });
}

}  // namespace Tavro3
