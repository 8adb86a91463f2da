#pragma once
// The CPU simulator: runs a program for a number of shots under a noise model,
// leaving outcome counts, classical-bit values and the final state in its
// QResult; also loads a state vector, applies circuits to it in place and hands
// it back (the adjoint differentiator's use).
#include <complex>
#include <cstddef>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/QuantumState.h"

namespace Tavro3 {

template <typename T = double>
class CPUQVM : public QuantumState<QStateCPU<T>> {
public:
    // A list of amplitudes given to the simulator, and the state it holds.
    using Amplitudes = std::vector<std::complex<T>>;
    using StateVector = typename QStateCPU<T>::StateVector;

    CPUQVM() = default;

    // Fewer than 2 amplitudes: nothing. Otherwise the list (2^n entries) becomes
    // the state and the starting state of every later run and shot.
    void init_state(const Amplitudes& amplitudes);
    StateVector& get_state();

    // Runs the program; program and model are copies, the caller's stay untouched.
    // One simulation sampled `shots` times when every measurement is terminal,
    // the program is not marked shot by shot and the model is not enabled;
    // otherwise one simulation per shot. With an enabled model, a program
    // holding conditional or loop parts is refused before anything is made
    // (NoiseCircuit::check_program).
    void run(QProg prog, std::size_t shots, NoiseModel model);

    // Applies the circuit to the current state and returns the state.
    StateVector& run_circuit(const QCircuit& circuit);
    // Copies the amplitudes into the current state (which must hold at least as
    // many), then run_circuit.
    StateVector& run_circuit_with_state(const QCircuit& circuit, const Amplitudes& amplitudes);
};

// Refuses a state vector of `qubit_count` qubits that cannot be allocated: 64
// qubits or more, or more memory than the machine has.
void check_state_size(std::size_t qubit_count);

}  // namespace Tavro3
