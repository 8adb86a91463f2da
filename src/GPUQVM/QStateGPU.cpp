// QStateGPU of a build with the CUDA backend: every operation forwards to the
// device state. Dense multi-target gates read bit j of their matrix as the j-th
// smallest target, as the CPU state does.
#include "GPUQVM/QStateGPU.h"

#include <algorithm>
#include <stdexcept>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "GPUQVM/DeviceQPU.h"

namespace {

DeviceRuntime& runtime_for_new_state() {
    // The override, when set, is taken in place of the CUDA runtime.
    DeviceRuntime* chosen = device_runtime_override();
    return chosen ? *chosen : cuda_device_runtime();
}

}  // namespace

// The runtime is chosen once at construction, so a later override does not move an existing state.
QStateGPU::QStateGPU() : m_device(std::make_unique<DeviceQPU>(runtime_for_new_state())) {}
QStateGPU::~QStateGPU() = default;

void QStateGPU::init_state() {
    // The stored host state is uploaded only when m_given_state is set; otherwise an empty matrix
    // is passed.
    m_device->init_state(m_qubit_num, m_given_state ? m_host_state : Matrix());
}

QStateGPU::StateVector QStateGPU::get_state() {
    // The device amplitudes land in m_host_state, which init_state reuses as the given state when
    // m_given_state is set.
    m_device->get_state(m_host_state);
    return StateVector(m_host_state.begin(), m_host_state.end());
}

void QStateGPU::apply_single_gate(std::size_t target, Matrix& matrix, bool dagger,
                                  Tavro3::GateType type) {
    m_device->apply_gate(type, matrix, {target}, 1, dagger);
}

void QStateGPU::apply_controlled_single_gate(std::size_t target, Qubits& controls, Matrix& matrix,
                                             bool dagger, Tavro3::GateType type) {
    Qubits qubits(controls);
    // Controls first, target last, with one target, the layout SingleGateFun::set_qubits reads.
    qubits.push_back(target);
    m_device->apply_gate(type, matrix, qubits, 1, dagger);
}

void QStateGPU::apply_double_gate(std::size_t q0, std::size_t q1, Matrix& matrix, bool dagger,
                                  Tavro3::GateType type) {
    m_device->apply_gate(type, matrix, {q0, q1}, 2, dagger);
}

void QStateGPU::apply_controlled_double_gate(std::size_t q0, std::size_t q1, Qubits& controls,
                                             Matrix& matrix, bool dagger, Tavro3::GateType type) {
    Qubits qubits(controls);
    qubits.push_back(q0);
    qubits.push_back(q1);
    m_device->apply_gate(type, matrix, qubits, 2, dagger);
}

void QStateGPU::apply_multi_gate(Qubits& targets, Matrix& matrix, bool dagger) {
    // Sorting ascending makes bit j of the matrix index the j-th smallest target; the caller's
    // vector is reordered in place.
    std::sort(targets.begin(), targets.end());
    m_device->apply_gate(Tavro3::GateType::ORACLE, matrix, targets, targets.size(), dagger);
}

void QStateGPU::apply_controlled_multi_gate(Qubits& targets, Qubits& controls, Matrix& matrix,
                                            bool dagger) {
    std::sort(targets.begin(), targets.end());
    // Controls stay unsorted since they only form a mask.
    m_device->apply_controlled_oracle(Tavro3::GateType::ORACLE, matrix, targets, controls, dagger);
}

// Any nonzero device outcome reads as 1.
bool QStateGPU::qubit_measure(std::size_t qubit) { return m_device->qubit_measure(qubit) != 0; }

double QStateGPU::get_expectation_value(Qubits qubits, Matrix& matrix) {
    if (qubits.size() != 1 && qubits.size() != 2)
        throw std::runtime_error("QStateGPU::get_expectation_value: one or two qubits only.");
    // One qubit needs 1 << 2 = 4 entries, two need 1 << 4 = 16.
    if (matrix.size() != (std::size_t(1) << (2 * qubits.size())))
        throw std::runtime_error("QStateGPU::get_expectation_value: the matrix does not match "
                                 "its qubits.");
    return m_device->expectation(Tavro3::gram_matrix(matrix), qubits);
}
