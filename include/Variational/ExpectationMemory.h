#pragma once
// What an expectation evaluation holds at once, checked before it allocates:
// its working copies of the program, the state vectors, the operator's copies
// and, without noise, the scratch of the pass that reads the operator off the
// state; with noise, the outcome counts and probabilities.
#include <cstddef>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Hamiltonian/PauliOperator.h"

namespace Tavro3 {

// Throws the memory check's error ("expectation : needs ...") when an
// evaluation of `op` on `program` with `shots` shots, noisy or not, together
// with `caller_copies` copies of the program and `operator_copies` copies of
// the operator that its caller makes first, needs more than the process can
// get; under an address-space limit, with the address space of the threads
// it starts (ThreadStartMemory.h). Reads the program without changing it.
void check_expectation_memory(const QProg& program, const PauliOperator& op, std::size_t shots,
                              bool noisy, std::size_t caller_copies, std::size_t operator_copies);

// The same for an evaluation under `model` (noisy when it is enabled): with
// noise, the error nodes its gates get are counted too, and a model of
// readout errors alone lets the runs be fused as a noiseless run is. The
// form above, which knows no model, counts neither.
void check_expectation_memory(const QProg& program, const PauliOperator& op, std::size_t shots,
                              const NoiseModel& model, std::size_t caller_copies,
                              std::size_t operator_copies);

// The same for the evaluation under `model` of a program made of `circuit`
// alone; refreshes the circuit's qubit cache.
void check_expectation_memory(QCircuit& circuit, const PauliOperator& op, std::size_t shots,
                              const NoiseModel& model, std::size_t caller_copies,
                              std::size_t operator_copies);

}  // namespace Tavro3
