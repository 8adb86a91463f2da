// The GPU simulator's runs shot by shot on the host runtime (builds with the
// CUDA backend): each shot starts with every classical bit reading 0, on 3
// qubits and on 12, as on the CPU.
#include <gtest/gtest.h>

#ifdef TAVRO3_GPU_CUDA

#include "FakeDeviceRuntime.h"
#include "GPUQVM/GPUQVM.h"
#include "GpuTestSupport.h"
#include "support/ShotBits.h"

namespace {

class GpuShotBits : public gputest::TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        // Three devices of 1024, 1024 and 2048 amplitudes above the reserve:
        // a state of 12 qubits split over all three.
        const std::uint64_t r = DeviceQPU::kDefaultReserve;
        runtime = std::make_unique<FakeDeviceRuntime>(std::vector<FakeDeviceRuntime::Device>{
            {r + 1024 * 16, 1u << 30}, {r + 1024 * 16, 1u << 30}, {r + 2048 * 16, 1u << 30}});
        set_device_runtime_override(runtime.get());
    }
    void TearDown() override {
        set_device_runtime_override(nullptr);
        TableFixture::TearDown();
    }
    std::unique_ptr<FakeDeviceRuntime> runtime;
};

support::ShotCounts gpu_run(const Tavro3::QProg& prog, std::size_t shots) {
    Tavro3::GPUQVM gpu;
    gpu.run(prog, shots, Tavro3::NoiseModel());
    return gpu.get_result().counts;
}

TEST_F(GpuShotBits, EveryShotStartsWithItsBitsReadingZero) {
    support::expect_shots_start_with_fresh_bits(gpu_run, false, 1000);
}

TEST_F(GpuShotBits, EveryShotStartsWithItsBitsReadingZeroOnTwelveQubits) {
    support::expect_shots_start_with_fresh_bits(gpu_run, true, 500);
}

}  // namespace

#endif
