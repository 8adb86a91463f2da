#pragma once
// The GPU state held by the GPU simulator. Its operations carry the names and
// arguments of the CPU state vector's, since one state template drives both,
// and forward to the device state (DeviceQPU). Construction reads the device
// count and throws the runtime's error text without a driver.
//
// Built without the CUDA backend (TAVRO3_ENABLE_CUDA off), every operation that
// needs a device throws std::runtime_error instead. Either way callers of the
// backend "GPU" take their documented fallback to the CPU on failure.
#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumMachine/LargeBlocks.h"

class DeviceQPU;

class QStateGPU {
public:
    using Matrix = std::vector<std::complex<double>>;
    using Qubits = std::vector<std::size_t>;
    // A state handed to the run's result, in the CPU state's storage.
    using StateVector = Tavro3::LargeVector<std::complex<double>>;

    QStateGPU();
    ~QStateGPU();
    QStateGPU(const QStateGPU&) = delete;
    QStateGPU& operator=(const QStateGPU&) = delete;

    std::size_t get_qubit_num() const { return m_qubit_num; }
    void set_qubit_num(std::size_t n) { m_qubit_num = n; }

    // The all-zero basis state on the stored qubit count, or the given state.
    void init_state();
    // Copies the device state into the host amplitudes and returns a copy.
    StateVector get_state();

    void apply_single_gate(std::size_t target, Matrix& matrix, bool dagger, Tavro3::GateType type);
    void apply_controlled_single_gate(std::size_t target, Qubits& controls, Matrix& matrix,
                                      bool dagger, Tavro3::GateType type);
    void apply_double_gate(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger,
                           Tavro3::GateType type);
    void apply_controlled_double_gate(std::size_t q0, std::size_t q1, Qubits& controls,
                                      Matrix& matrix, bool dagger, Tavro3::GateType type);
    void apply_multi_gate(Qubits& targets, Matrix& matrix, bool dagger);
    void apply_controlled_multi_gate(Qubits& targets, Qubits& controls, Matrix& matrix,
                                     bool dagger);

    bool qubit_measure(std::size_t qubit);
    // ||M psi||^2 of M on one or two qubits (qubits[0] as bit 0 of M's
    // row/column numbers), as the expectation of M^dagger M summed on the
    // device; the state stays on the device unchanged.
    double get_expectation_value(Qubits qubits, Matrix& matrix);

private:
    Matrix m_host_state;
    std::size_t m_qubit_num = 0;
    bool m_given_state = false;
    std::unique_ptr<DeviceQPU> m_device;
};
