#pragma once
// Whether a program holds conditional or loop parts. A branch or a loop body
// runs or not by the classical bits a shot has written, so a computation that
// takes every gate of a program once (an expectation from the program's
// unitary, the noise insertion's copy) cannot take such a program.
#include "Core/QuantumCircuit/QProg.h"

namespace Tavro3 {

// True when the program is itself a conditional or loop program, or holds
// one nested at any depth: in a plain sub-program, in a branch, in a loop
// body. Circuits hold no programs and are not entered. Nested programs are
// walked with a stack of their own, so nesting of any depth needs no deeper
// call stack.
bool holds_control_flow(const QProg& prog);

}  // namespace Tavro3
