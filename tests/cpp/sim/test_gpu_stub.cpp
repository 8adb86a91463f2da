// Without the CUDA backend the GPU simulator can be built, and every run that
// touches the state fails with a standard runtime error (the expectation code
// then falls back to the CPU).
#include <gtest/gtest.h>

#include <stdexcept>

#include "GPUQVM/GPUQVM.h"
#include "SimTestSupport.h"

#ifdef TAVRO3_GPU_STUB
TEST(GPUStub, RunsFailWithARuntimeError) {
    using namespace Tavro3;
    GPUQVM qvm;
    QProg prog;
    prog.append(simtest::gate(GateType::H, {0}));
    EXPECT_THROW(qvm.run(prog, 1, NoiseModel()), std::runtime_error);
    prog.append(simtest::measure(0, 0));
    NoiseModel noisy;
    noisy.set_readout_error({{0.9, 0.1}, {0.1, 0.9}});
    EXPECT_THROW(qvm.run(prog, 10, noisy), std::runtime_error);
}
#endif
