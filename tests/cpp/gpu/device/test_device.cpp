// Tests on a real CUDA device (ctest label `gpu`); each skips itself where the
// runtime finds no device.
#include <gtest/gtest.h>

#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "GPUQVM/GPUQVM.h"
#include "gpu/GpuTestSupport.h"

using namespace gputest;

namespace {

// An exception from the runtime counts as no device, so a machine without a driver skips the tests
// instead of failing them.
bool have_device() {
    try {
        return cuda_device_runtime().device_count() > 0;
    } catch (const std::exception&) {
        return false;
    }
}

// GTEST_SKIP returns from the enclosing test function, so this has to be the first statement of a
// test body for the skip to cover the whole test.
#define REQUIRE_DEVICE() \
    if (!have_device()) GTEST_SKIP() << "no CUDA device"

// Every functor kind, controlled and daggered, on one chunk and on a forced
// split of three chunks, against the CPU state.
TEST(Device, EveryGateKindMatchesTheCpuOnOneAndThreeChunks) {
    REQUIRE_DEVICE();
    const std::size_t n = 10;
    // A limit of 0 leaves the split to the runtime. With 384, the 2^10 = 1024 amplitudes must come
    // out as three chunks, which the assertion below checks on every case.
    for (std::uint64_t limit : {std::uint64_t(0), std::uint64_t(384)}) {
        DeviceQPU d(cuda_device_runtime());
        d.set_chunk_limit(limit);
        // The seed advances for each kind and dagger pair, so every case starts from a different
        // random state. The same start is loaded into both the device and the CPU state.
        std::uint64_t seed = 1;
        for (const Kind& kind : functor_kinds()) {
            // Qubit 9 is the top bit, so on three chunks each pair it couples sits 512 amplitudes
            // apart. Adding qubit 3 to it gives a two-target case with one target inside a chunk.
            const Qubits targets = kind.targets == 1 ? Qubits{9} : Qubits{9, 3};
            for (bool dagger : {false, true}) {
                const Matrix start = random_state(n, seed++);
                d.init_state(n, start);
                if (limit) ASSERT_EQ(d.chunks().size(), 3u);
                Tavro3::QStateCPU<double> cpu;
                cpu.init_state(n, start);
                const Matrix m = gate_matrix(kind.type, targets);
                // Controls 0 and 5 are not among either target list, so every kind is also tested
                // in its controlled form.
                apply_device(d, kind.type, targets, {0, 5}, m, dagger);
                apply_cpu(cpu, kind.type, targets, {0, 5}, m, dagger);
                Matrix got;
                d.get_state(got);
                EXPECT_LT(max_difference(got, cpu.get_state()), 1e-12) << kind.type;
            }
        }
        // The unitary is 8 × 8, matching 2^3 for the three targets. The targets are listed out of
        // order and the gate is daggered, to exercise the general matrix path with one control.
        const Matrix u = row_major(random_unitary(8, 7));
        const Matrix start = random_state(n, 99);
        d.init_state(n, start);
        Tavro3::QStateCPU<double> cpu;
        cpu.init_state(n, start);
        apply_device(d, GateType::ORACLE, {8, 1, 4}, {2}, u, true);
        apply_cpu(cpu, GateType::ORACLE, {8, 1, 4}, {2}, u, true);
        Matrix got;
        d.get_state(got);
        EXPECT_LT(max_difference(got, cpu.get_state()), 1e-12);
    }
}

// Kraus probabilities summed on the device, on one chunk and on three,
// against the CPU state's.
TEST(Device, KrausProbabilitiesMatchTheCpu) {
    REQUIRE_DEVICE();
    const std::size_t n = 10;
    for (std::uint64_t limit : {std::uint64_t(0), std::uint64_t(384)}) {
        DeviceQPU d(cuda_device_runtime());
        d.set_chunk_limit(limit);
        std::uint64_t seed = 500;
        // The lists cover the top and bottom single bits, and two-target pairs in both descending
        // and ascending order.
        for (const Qubits& targets : {Qubits{9}, Qubits{0}, Qubits{9, 3}, Qubits{2, 8}}) {
            const Matrix start = random_state(n, seed++);
            d.init_state(n, start);
            Tavro3::QStateCPU<double> cpu;
            cpu.init_state(n, start);
            Matrix k = row_major(random_unitary(std::size_t(1) << targets.size(), seed++));
            // Scaling the unitary by 0.6 makes k a Kraus operator that is not unitary, so its
            // probability is not trivially one.
            for (auto& x : k) x *= 0.6;
            // The device is given the Gram matrix of k, while the CPU is given k itself. Both must
            // yield the same probability.
            EXPECT_NEAR(d.expectation(Tavro3::gram_matrix(k), targets),
                        cpu.get_expectation_value(targets, k), 1e-12);
        }
    }
}

TEST(Device, MeasurementStatisticsAndCollapse) {
    REQUIRE_DEVICE();
    DeviceQPU d(cuda_device_runtime());
    // The state has 11 qubits, or 2048 amplitudes, so a 512 limit forces a split. Qubit 10 then
    // couples amplitudes held in different chunks.
    d.set_chunk_limit(512);
    int ones = 0;
    for (int r = 0; r < 400; ++r) {
        // An empty start is the all-zero basis state, so after H only indices 0 and 1024 carry
        // weight.
        d.init_state(11, {});
        d.apply_gate(GateType::H, gate_matrix(GateType::H, {10}), {10}, 1, false);
        const int outcome = d.qubit_measure(10);
        ones += outcome;
        Matrix s;
        d.get_state(s);
        // The amplitude at outcome << 10 (0 or 1024) must have magnitude 1, which shows the kept
        // half was renormalised.
        EXPECT_NEAR(std::abs(s[std::size_t(outcome) << 10]), 1.0, 1e-14);
    }
    EXPECT_NEAR(ones, 200, 60);  // binomial(400, 1/2), 6 standard deviations
}

TEST(Device, GpuRunEqualsCpuRun) {
    REQUIRE_DEVICE();
    Tavro3::QProg prog;
    std::uint64_t seed = 3;
    for (const Kind& kind : functor_kinds()) {
        // The seed starts at 3, so single targets run 3, 4, 5, 0 and so on. A second target of 6
        // is never produced by seed % 6, so a two-target gate never repeats a qubit.
        const Tavro3::QubitVector targets = kind.targets == 1 ? Tavro3::QubitVector{seed % 6}
                                                              : Tavro3::QubitVector{seed % 6, 6};
        prog.append(Tavro3::gate_implementation().implement(kind.type, targets, {}, {0.3, 1.1, -0.7, 2.0}));
        ++seed;
    }
    Tavro3::GPUQVM gpu;
    // One shot with an empty noise model, so the final states of the two simulators can be
    // compared amplitude by amplitude.
    gpu.run(prog, 1, Tavro3::NoiseModel());
    Tavro3::CPUQVM<double> cpu;
    cpu.run(prog, 1, Tavro3::NoiseModel());
    EXPECT_LT(max_difference(gpu.get_result().final_state, cpu.get_result().final_state), 1e-12);
}

TEST(Device, BothShotPathsRecordEveryShot) {
    REQUIRE_DEVICE();
    Tavro3::QProg prog;
    prog.append(Tavro3::gate_implementation().implement(GateType::H, {3}, {}, {}));
    prog.append(Tavro3::gate_implementation().implement(GateType::CNOT, {3, 0}, {}, {}));
    prog.append(Tavro3::QMeasure(3, Tavro3::ClassicalBitRef(0)));
    prog.append(Tavro3::QMeasure(0, Tavro3::ClassicalBitRef(1)));
    Tavro3::GPUQVM gpu;
    gpu.run(prog, 1000, Tavro3::NoiseModel());  // sampled from one run
    EXPECT_EQ(gpu.get_result().shots, 1000u);
    prog.append(Tavro3::gate_implementation().implement(GateType::X, {3}, {}, {}));
    gpu.run(prog, 400, Tavro3::NoiseModel());  // per shot, measured on the device
    std::size_t ones = 0, total = 0;
    for (const auto& [bits, count] : gpu.get_result().counts) {
        // H on qubit 3 and then CNOT onto qubit 0 correlates the two measured bits. The X comes
        // after both measurements, so it cannot change the recorded pair.
        EXPECT_TRUE(bits == "00" || bits == "11") << bits;
        total += count;
        if (bits == "11") ones += count;
    }
    EXPECT_EQ(total, 400u);
    EXPECT_NEAR(double(ones), 200.0, 60.0);  // binomial(400, 1/2), 6 standard deviations
}

}  // namespace
