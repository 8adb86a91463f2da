#pragma once
// Expectation values of Pauli operators and Hamiltonians on a program, on the
// CPU or GPU backend. Without noise the program is simulated once and each
// term is read off the final state; with an enabled noise model each term is
// estimated from the parity of sampled measurement outcomes.
#include <cstddef>
#include <string>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Hamiltonian/PauliOperator.h"

namespace Tavro3 {

// A program holding a conditional or loop part (nested at any depth too) is
// refused on every entry, before any memory check and before a simulator is
// made: "Expectation of a program with conditional or loop parts is not
// supported: ...". Gates with a refused qubit list are refused before that.

// Backend "CPU" or "GPU" (exact, case-sensitive). A failing GPU path falls
// back to the CPU after a notice on stderr; any other name runs on the CPU
// after a notice.
double expectation_with_backend(const QProg& program, const Hamiltonian& hamiltonian,
                                std::size_t shots, NoiseModel model, std::size_t used_threads,
                                std::string backend);
double expectation_with_backend(const QProg& program, const PauliOperator& pauli_operator,
                                std::size_t shots, NoiseModel model, std::size_t used_threads,
                                std::string backend);

// The evaluation on a new CPU or GPU simulator. The caller's program is not
// changed. With noise, `shots` must be positive and every qubit named with a
// letter other than I must be below 64.
double expectation_on_cpu(const QProg& program, const PauliOperator& pauli_operator,
                          std::size_t shots, NoiseModel model, std::size_t used_threads);
double expectation_on_gpu(const QProg& program, const PauliOperator& pauli_operator,
                          std::size_t shots, NoiseModel model, std::size_t used_threads);

}  // namespace Tavro3
