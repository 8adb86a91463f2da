// The CPU simulator's runs: whole programs with shots and noise, and circuits
// applied to a loaded state.
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "Core/Noise/NoiseCircuit.h"
#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/ErrorReport.h"
#include "Core/QuantumCircuit/GateQubits.h"
#include "Core/QuantumMachine/CPUQVM/ProgramFusion.h"
#include "Core/QuantumMachine/ThreadPolicy.h"

namespace Tavro3 {

namespace {

double physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return -1.0;  // unknown: no limit applied
    return double(pages) * double(page_size);
}

}  // namespace

void check_state_size(std::size_t qubit_count) {
    constexpr const char* kFunction = "Tavro3::check_state_size";
    if (qubit_count >= 64)
        TAVRO3_REPORT(__LINE__, kFunction,
                      "too many qubits to simulate: " + std::to_string(qubit_count) + ".");
    const double bytes = std::ldexp(double(sizeof(std::complex<double>)), int(qubit_count));
    const double memory = physical_memory_bytes();
    if (memory > 0 && bytes > memory)
        TAVRO3_REPORT(__LINE__, kFunction,
                      "too many qubits to simulate: the state of " + std::to_string(qubit_count) +
                          " qubits needs more memory than the machine has.");
}

template <typename T>
void CPUQVM<T>::init_state(const Amplitudes& amplitudes) {
    if (amplitudes.size() < 2) return;
    const auto n = std::size_t(std::log2(double(amplitudes.size())));
    this->state.init_state(n, amplitudes);
}

template <typename T>
typename CPUQVM<T>::StateVector& CPUQVM<T>::get_state() {
    return this->state.get_state();
}

template <typename T>
void CPUQVM<T>::run(QProg prog, std::size_t shots, NoiseModel model) {
    // Before the path is chosen, so that every path refuses alike.
    check_gate_qubits(prog);
    if (model.is_enabled()) NoiseCircuit::check_program(prog);
    this->reset_walk_state(true);
    const std::size_t n = prog.qubit_count();
    // Before anything is sized by the qubit count.
    check_state_size(n);

    if (program_fusion_available() && program_wants_fusion(prog, n, model))
        prog = transpile_and_fuse(prog);

    if (prog.run_per_shot()) this->set_measure_at_end(false);
    ProgNodes nodes = this->nodes_to_walk(prog);
    this->pre_process_operations(nodes);
    const bool noisy = model.is_enabled();
    // A noisy run walks the noisy program of each shot instead, in place: the
    // expanded nodes are not held through the shots.
    if (noisy) ProgNodes().swap(nodes);

    QResult& result = this->result;
    result.qubits.resize(n);
    for (std::size_t q = 0; q < n; ++q) result.qubits[q] = q;
    result.clear();

    if (this->is_measure_at_end() && !noisy) {
        this->state.set_qubit_num(n);
        this->state.init_state();
        this->process_operations(nodes, false);
        result.final_state = this->state.take_state();
        this->sample_shots(shots);
        return;
    }
    // Held until the thread's next noisy run, the walker's last noisy program
    // would take room from every memory check between.
    const NoisyProgramRelease release_noisy_program(noisy);
    // Each shot starts with every classical bit reading 0, as a run of one
    // shot does, and its outcome string covers every bit that the program's
    // measurements write, whether the shot wrote it or not.
    result.hold_cbits(this->measured_cbits(prog));
    for (std::size_t shot = 0; shot < shots; ++shot) {
        check_cancelled();
        result.zero_cbits();
        this->state.set_qubit_num(n);
        this->state.init_state();
        if (noisy) {
            this->set_measure_at_end(false);
            const QProg& noisy_prog = NoiseCircuit::instance().build_noisy_prog(prog, model);
            this->process_prog(noisy_prog);
        } else {
            this->process_operations(nodes, false);
        }
        result.final_state = this->state.take_state();
        result.record_shot();
    }
}

template <typename T>
typename CPUQVM<T>::StateVector& CPUQVM<T>::run_circuit(const QCircuit& circuit) {
    check_gate_qubits(circuit);
    if (program_fusion_available() && circuit_wants_fusion(circuit)) {
        this->process_circuit(transpile_and_fuse(QProg(circuit)).to_circuit());
    } else {
        this->process_circuit(circuit);
    }
    return this->state.get_state();
}

template <typename T>
typename CPUQVM<T>::StateVector& CPUQVM<T>::run_circuit_with_state(
    const QCircuit& circuit, const Amplitudes& amplitudes) {
    StateVector& target = this->state.get_state();
    if (amplitudes.size() > target.size())
        TAVRO3_REPORT(__LINE__, "Tavro3::CPUQVM<double>::run_circuit_with_state",
                      "the state holds fewer amplitudes than given: init_state first.");
    const auto size = std::int64_t(amplitudes.size());
#pragma omp parallel for num_threads(threading::loop_threads(amplitudes.size())) schedule(static)
    for (std::int64_t i = 0; i < size; ++i) target[std::size_t(i)] = amplitudes[std::size_t(i)];
    return run_circuit(circuit);
}

template class CPUQVM<double>;

}  // namespace Tavro3
