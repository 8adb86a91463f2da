// The search of a program's nesting for conditional and loop parts.
#include "Core/QuantumCircuit/ControlFlowParts.h"

#include <vector>

namespace Tavro3 {

bool holds_control_flow(const QProg& prog) {
    std::vector<const QProg*> pending{&prog};
    while (!pending.empty()) {
        const QProg* current = pending.back();
        pending.pop_back();
        if (current->kind() != PROG_PLAIN) return true;
        for (const ProgNode& node : current->nodes())
            if (const auto* nested = std::get_if<QProg>(&node)) pending.push_back(nested);
    }
    return false;
}

}  // namespace Tavro3
