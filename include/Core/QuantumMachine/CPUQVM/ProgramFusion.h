#pragma once
// The transpile-and-fuse step of the CPU simulator: a large program is
// rewritten by the transpiler (level 2, no topology, no mapping, no basic gate
// set), which breaks every gate on three to five qubits down into gates on one
// or two, then fused into blocks of at most 4 qubits so that each block is one
// dense kernel call.
//
// Programs and circuits holding a gate on more than five qubits skip the step,
// as do those holding a projector.
#include <cstddef>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"

namespace Tavro3 {

constexpr std::size_t kFusionBlockSize = 4;
// The fewest qubits of a program that the step rewrites.
constexpr std::size_t kFusionProgramQubits = 11;

// Whether the build holds a transpiler, so that the step can run at all.
bool program_fusion_available();

// Whether `run` rewrites the program on `qubit_count` qubits under `model`: at
// least 11 qubits, every gate on at most 5 qubits and none of P0, P1, P00,
// P11; and only what fusing keeps intact: a program that the circuit core
// accepts as fusable, not marked shot by shot, under a model without gate
// errors (readout errors are kept by the measurements).
bool program_wants_fusion(const QProg& prog, std::size_t qubit_count, const NoiseModel& model);

// Whether `run_circuit` rewrites the circuit: at least 18 qubits, more than
// 1000 gates, every gate on at most 5 qubits and no projector.
bool circuit_wants_fusion(const QCircuit& circuit);

// Transpiles and fuses; callers ask program_fusion_available() first.
QProg transpile_and_fuse(const QProg& prog);

}  // namespace Tavro3
