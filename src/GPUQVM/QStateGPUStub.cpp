// QStateGPU of a build without the CUDA backend: constructing one succeeds, and
// every operation that would need a device throws std::runtime_error.
#include "GPUQVM/QStateGPU.h"

#include <stdexcept>

// Never defined in this build; the owning pointer stays empty.
class DeviceQPU {};

namespace {

[[noreturn]] void no_gpu() {
    throw std::runtime_error("GPU backend not available: this build has no CUDA support.");
}

}  // namespace

QStateGPU::QStateGPU() = default;
QStateGPU::~QStateGPU() = default;

void QStateGPU::init_state() { no_gpu(); }
QStateGPU::StateVector QStateGPU::get_state() { no_gpu(); }

void QStateGPU::apply_single_gate(std::size_t, Matrix&, bool, Tavro3::GateType) { no_gpu(); }
void QStateGPU::apply_controlled_single_gate(std::size_t, Qubits&, Matrix&, bool,
                                             Tavro3::GateType) {
    no_gpu();
}
void QStateGPU::apply_double_gate(std::size_t, std::size_t, Matrix&, bool, Tavro3::GateType) {
    no_gpu();
}
void QStateGPU::apply_controlled_double_gate(std::size_t, std::size_t, Qubits&, Matrix&, bool,
                                             Tavro3::GateType) {
    no_gpu();
}
void QStateGPU::apply_multi_gate(Qubits&, Matrix&, bool) { no_gpu(); }
void QStateGPU::apply_controlled_multi_gate(Qubits&, Qubits&, Matrix&, bool) { no_gpu(); }

bool QStateGPU::qubit_measure(std::size_t) { no_gpu(); }
double QStateGPU::get_expectation_value(Qubits, Matrix&) { no_gpu(); }
