// The GPU simulator's run on the host runtime (builds with the CUDA backend):
// random programs over every gate type on a three-chunk split equal the CPU
// simulator's state, and both shot paths record their shots.
#include <gtest/gtest.h>

#ifdef TAVRO3_GPU_CUDA

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "FakeDeviceRuntime.h"
#include "GPUQVM/GPUQVM.h"
#include "GpuTestSupport.h"
#include "support/ControlFlowPrograms.h"
#include "support/NoisyRuns.h"

using namespace gputest;

namespace {

gpu_table::TableView table() {
    gpu_table::TableView v{};
    gpu_table::read_table(v);
    return v;
}

class GpuRun : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        // Three devices of 32, 32 and 64 amplitudes above a 300 MiB reserve.
        const std::uint64_t r = DeviceQPU::kDefaultReserve;
        runtime = std::make_unique<FakeDeviceRuntime>(std::vector<FakeDeviceRuntime::Device>{
            {r + 32 * 16, 1u << 30}, {r + 32 * 16, 1u << 30}, {r + 64 * 16, 1u << 30}});
        set_device_runtime_override(runtime.get());
    }
    void TearDown() override {
        set_device_runtime_override(nullptr);
        TableFixture::TearDown();
    }
    std::unique_ptr<FakeDeviceRuntime> runtime;
};

Tavro3::QProg random_program(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Tavro3::QProg prog;
    const std::size_t n = 7;
    const auto pick = [&](std::size_t count) {
        std::vector<std::size_t> all(n);
        for (std::size_t i = 0; i < n; ++i) all[i] = i;
        std::shuffle(all.begin(), all.end(), rng);
        return std::vector<std::size_t>(all.begin(), all.begin() + std::ptrdiff_t(count));
    };
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    for (const Kind& kind : functor_kinds()) {
        auto q = pick(kind.targets + 1);
        Tavro3::QubitVector targets(q.begin(), q.begin() + std::ptrdiff_t(kind.targets));
        Tavro3::QubitVector controls;
        if (rng() % 2) controls.push_back(q.back());
        Tavro3::QGate g = Tavro3::gate_implementation().implement(
            kind.type, targets, {}, {angle(rng), angle(rng), angle(rng), angle(rng)});
        if (!controls.empty()) g = g.control(controls);
        if (rng() % 2) g = g.dagger();
        prog.append(g);
    }
    for (std::size_t k = 1; k <= 4; ++k) {
        auto q = pick(k);
        prog.append(Tavro3::QGate(Tavro3::QubitVector(q.begin(), q.end()),
                                  random_unitary(std::size_t(1) << k, seed + k)));
    }
    return prog;
}

TEST_F(GpuRun, RandomProgramsEqualTheCpuState) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        Tavro3::QProg prog = random_program(seed);
        Tavro3::GPUQVM gpu;
        gpu.run(prog, 1, Tavro3::NoiseModel());
        Tavro3::CPUQVM<double> cpu;
        cpu.run(prog, 1, Tavro3::NoiseModel());
        EXPECT_LT(max_difference(gpu.get_result().final_state, cpu.get_result().final_state), 1e-12);
    }
    EXPECT_EQ(table().free_count, 3);  // every state gave its devices back
}

TEST_F(GpuRun, BothShotPathsRecordEveryShot) {
    Tavro3::QProg prog;
    prog.append(Tavro3::QGate(Tavro3::gate_implementation().implement(GateType::H, {6}, {}, {})));
    prog.append(Tavro3::QGate(Tavro3::gate_implementation().implement(GateType::CNOT, {6, 0}, {}, {})));
    prog.append(Tavro3::QMeasure(6, Tavro3::ClassicalBitRef(0)));
    prog.append(Tavro3::QMeasure(0, Tavro3::ClassicalBitRef(1)));
    Tavro3::GPUQVM gpu;
    gpu.run(prog, 1000, Tavro3::NoiseModel());  // sampled from one run
    EXPECT_EQ(gpu.get_result().shots, 1000u);
    // Per shot: a gate after a measurement of its qubit.
    prog.append(Tavro3::QGate(Tavro3::gate_implementation().implement(GateType::X, {6}, {}, {})));
    gpu.run(prog, 400, Tavro3::NoiseModel());
    EXPECT_EQ(gpu.get_result().shots, 400u);
    std::size_t total = 0;
    for (const auto& [bits, count] : gpu.get_result().counts) {
        EXPECT_TRUE(bits == "00" || bits == "11") << bits;  // Bell pair outcomes only
        total += count;
    }
    EXPECT_EQ(total, 400u);
}

TEST_F(GpuRun, KrausNoiseChoosesOperatorsByTheirProbability) {
    // X on qubit 6, then amplitude damping of strength 0.3: outcome 1 in 70 %.
    const double g = 0.3;
    const Tavro3::KrausMatrix k0 = {1.0, 0.0, 0.0, std::sqrt(1 - g)};  // column-major
    const Tavro3::KrausMatrix k1 = {0.0, 0.0, std::sqrt(g), 0.0};
    Tavro3::NoiseModel model;
    model.add_single_qubit_error(GateType::X, Tavro3::QuantumError(1, std::vector<Tavro3::KrausMatrix>{k0, k1}));
    Tavro3::QProg prog;
    prog.append(Tavro3::gate_implementation().implement(GateType::X, {6}, {}, {}));
    prog.append(Tavro3::QMeasure(6, Tavro3::ClassicalBitRef(0)));
    Tavro3::GPUQVM gpu;
    const std::size_t shots = 1000;
    // The copies to the host of the same run with a one-operator channel,
    // which needs no probabilities.
    Tavro3::NoiseModel single;
    single.add_single_qubit_error(GateType::X, Tavro3::QuantumError(1, std::vector<Tavro3::KrausMatrix>{
                                                   {1.0, 0.0, 0.0, 1.0}}));
    runtime->copies_to_host = 0;
    gpu.run(prog, shots, single);
    const int copies_without_choice = runtime->copies_to_host;
    runtime->copies_to_host = 0;
    gpu.run(prog, shots, model);
    EXPECT_EQ(gpu.get_result().shots, shots);
    // Each shot's Kraus step sums both operators' probabilities on the device
    // and copies no state to the host for them.
    EXPECT_EQ(runtime->expectation_sums, int(2 * shots));
    EXPECT_EQ(runtime->copies_to_host, copies_without_choice);
    const auto it = gpu.get_result().counts.find("1");
    const double ones = it == gpu.get_result().counts.end() ? 0.0 : double(it->second);
    // Binomial(1000, 0.7): standard deviation 14.5; 6 of them either way.
    EXPECT_NEAR(ones, 700.0, 87.0);
}

// The run's own check of the gates' qubit lists: refused before any device
// memory is taken, with the CPU run's message (a repeated target, too many or
// too few targets, none, and a repeated target in a branch never taken).
TEST_F(GpuRun, RefusesAGateAsTheCpuRunDoesBeforeTakingTheDevices) {
    using Tavro3::QGate;
    using Tavro3::QubitVector;
    const auto gate = [](GateType type, const QubitVector& targets) {
        return QGate(type, {1}, {}).set_qubits(targets, {});
    };
    std::vector<Tavro3::QProg> programs;
    for (const QGate& g : {gate(GateType::SWAP, {1, 1}), gate(GateType::H, {1, 2}),
                           gate(GateType::CNOT, {1, 2, 3}), gate(GateType::CNOT, {1}),
                           gate(GateType::H, {})}) {
        Tavro3::QProg prog;
        prog.append(g);
        programs.push_back(prog);
    }
    Tavro3::QProg inner;
    inner.append(gate(GateType::SWAP, {1, 1}));
    Tavro3::QProg nested;  // the branch's bit, qubit 0 measured, reads 0
    nested.append(Tavro3::QMeasure(0, Tavro3::ClassicalBitRef(0)));
    nested.append(Tavro3::QProg::make_conditional({Tavro3::BranchExp{{0}, false}}, {inner}));
    programs.push_back(nested);
    for (Tavro3::QProg& prog : programs) {
        prog.append(Tavro3::QGate(GateType::H, {6}, {}));
        std::string cpu_message = "<no error>";
        try {
            Tavro3::CPUQVM<double>().run(prog, 1, Tavro3::NoiseModel());
        } catch (const std::runtime_error& e) {
            cpu_message = e.what();
        }
        EXPECT_NE(cpu_message, "<no error>");
        runtime->allocations = 0;
        Tavro3::GPUQVM gpu;
        try {
            gpu.run(prog, 1, Tavro3::NoiseModel());
            ADD_FAILURE() << "accepted; the CPU run refused: " << cpu_message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), cpu_message);
        }
        EXPECT_EQ(runtime->allocations, 0) << cpu_message;
    }
}

// A noisy run of a program with conditional or loop parts is refused before
// any device is taken or any memory allocated, as the CPU run refuses it.
TEST_F(GpuRun, RefusesANoisyRunOfAProgramWithConditionalOrLoopPartsBeforeTakingTheDevices) {
    Tavro3::NoiseModel readout;
    readout.set_readout_error({{1.0, 0.0}, {0.0, 1.0}});
    for (bool wide : {false, true}) {
        for (const auto& program : support::control_flow_programs(wide)) {
            SCOPED_TRACE(program.name + (wide ? ", 46 qubits" : ""));
            runtime->allocations = 0;
            Tavro3::GPUQVM gpu;
            try {
                gpu.run(program.prog, 5, readout);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), support::kNoisyRunRefusal);
            }
            EXPECT_EQ(runtime->allocations, 0);
            gpu_table::TableView v{};
            if (gpu_table::read_table(v)) EXPECT_EQ(v.free_count, 3);  // none taken
        }
    }
}

bool always_stop() { return true; }

TEST_F(GpuRun, ACancelledShotLoopStopsAndGivesTheDevicesBack) {
    Tavro3::QProg prog;
    prog.append(Tavro3::QGate(Tavro3::gate_implementation().implement(GateType::H, {6}, {}, {})));
    prog.append(Tavro3::QMeasure(6, Tavro3::ClassicalBitRef(0)));
    prog.append(Tavro3::QGate(Tavro3::gate_implementation().implement(GateType::X, {6}, {}, {})));
    {
        Tavro3::GPUQVM gpu;
        Tavro3::CancellationScope scope(&always_stop);
        EXPECT_THROW(gpu.run(prog, 100000, Tavro3::NoiseModel()), Tavro3::Cancelled);
        EXPECT_EQ(gpu.get_result().shots, 0u);
    }
    gpu_table::TableView v{};
    if (gpu_table::read_table(v)) EXPECT_EQ(v.free_count, 3);  // nothing kept
}

support::Counts gpu_run(const Tavro3::QProg& prog, std::size_t shots, const Tavro3::NoiseModel& model) {
    Tavro3::GPUQVM gpu;
    gpu.run(prog, shots, model);
    return gpu.get_result().counts;
}

// The GPU run shares the CPU run's noise walker and its release.
TEST_F(GpuRun, AControlListedTwiceGetsTheErrorsOfTheGateListingItOnce) {
    support::expect_a_control_listed_twice_counts_once(gpu_run);
    EXPECT_EQ(table().free_count, 3);
}

TEST_F(GpuRun, ControlsListedOutOfOrderKeepTheirOrderForTheGatesErrors) {
    support::expect_controls_listed_out_of_order_keep_their_order(gpu_run);
    EXPECT_EQ(table().free_count, 3);
}

TEST_F(GpuRun, ANoisyRunWholeStoppedOrFailedHoldsNeitherItsProgramNorItsModelAfter) {
    support::expect_noisy_runs_hold_nothing_after(gpu_run);
    if (IsSkipped()) return;  // no run was made
    EXPECT_EQ(table().free_count, 3);
}

}  // namespace

#endif
