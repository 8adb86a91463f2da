// The GPU simulator's run of a program: the walk of the CPU run on the GPU
// state, the final state copied back to the host after the run or each shot.
#include "GPUQVM/GPUQVM.h"

#include "Core/Noise/NoiseCircuit.h"
#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/GateQubits.h"

namespace Tavro3 {

void GPUQVM::run(QProg prog, std::size_t shots, NoiseModel model) {
    // The steps of the CPU run, without the transpile-and-fuse step.
    check_gate_qubits(prog);
    if (model.is_enabled()) NoiseCircuit::check_program(prog);
    reset_walk_state(true);
    const std::size_t n = prog.qubit_count();
    if (prog.run_per_shot()) set_measure_at_end(false);
    ProgNodes nodes = nodes_to_walk(prog);
    pre_process_operations(nodes);
    const bool noisy = model.is_enabled();
    // A noisy run walks the noisy program of each shot instead, in place: the
    // expanded nodes are not held through the shots.
    if (noisy) ProgNodes().swap(nodes);

    result.qubits.resize(n);
    for (std::size_t q = 0; q < n; ++q) result.qubits[q] = q;
    result.clear();

    if (is_measure_at_end() && !noisy) {
        state.set_qubit_num(n);
        state.init_state();
        process_operations(nodes, false);
        result.final_state = state.get_state();
        sample_shots(shots);
        return;
    }
    // Held until the thread's next noisy run, the walker's last noisy program
    // would take room from every memory check between.
    const NoisyProgramRelease release_noisy_program(noisy);
    // Each shot starts with every classical bit reading 0, as a run of one
    // shot does, and its outcome string covers every bit that the program's
    // measurements write, whether the shot wrote it or not.
    result.hold_cbits(measured_cbits(prog));
    for (std::size_t shot = 0; shot < shots; ++shot) {
        check_cancelled();
        result.zero_cbits();
        state.set_qubit_num(n);
        state.init_state();
        if (noisy) {
            set_measure_at_end(false);
            const QProg& noisy_prog = NoiseCircuit::instance().build_noisy_prog(prog, model);
            process_prog(noisy_prog);
        } else {
            process_operations(nodes, false);
        }
        result.final_state = state.get_state();
        result.record_shot();
    }
}

}  // namespace Tavro3
