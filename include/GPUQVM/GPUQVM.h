#pragma once
// The GPU simulator: the state template over the GPU state, with a run of a
// program for a number of shots under a noise model. It neither transpiles nor
// fuses. Without the CUDA backend its first state operation throws.
#include <cstddef>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/QuantumState.h"
#include "GPUQVM/QStateGPU.h"

namespace Tavro3 {

class GPUQVM : public QuantumState<QStateGPU> {
public:
    GPUQVM() = default;

    void run(QProg prog, std::size_t shots, NoiseModel model);
};

}  // namespace Tavro3
