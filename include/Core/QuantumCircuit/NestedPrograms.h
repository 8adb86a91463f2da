#pragma once
// The walk over a program and every program nested in it.
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"

namespace Tavro3 {

// Calls `visit` on `prog` and then on every program nested in it at any depth
// (a plain sub-program, a branch, a loop body), each once, until a call
// returns true; whether one did. Nested programs wait in a list of their own,
// so that nesting of any depth needs no deeper call stack.
template <class Visit>
bool any_nested_program(const QProg& prog, Visit&& visit) {
    std::vector<const QProg*> pending{&prog};
    while (!pending.empty()) {
        const QProg* current = pending.back();
        pending.pop_back();
        if (visit(*current)) return true;
        for (const ProgNode& node : current->nodes())
            if (const auto* nested = std::get_if<QProg>(&node)) pending.push_back(nested);
    }
    return false;
}

}  // namespace Tavro3
