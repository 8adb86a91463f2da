// Every gate functor, with and without controls and dagger, on a state held in
// one chunk and in three chunks of uneven length, against the CPU state; the
// host runtime runs the kernels' own per-thread bodies over every thread.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FakeDeviceRuntime.h"
#include "GpuTestSupport.h"
#include "support/DenseReference.h"
#include "support/ExpectThrow.h"

using namespace gputest;

namespace {

constexpr std::size_t kQubits = 7;  // 128 amplitudes

// One device that holds everything, or three that hold 64, 32 and 32.
FakeDeviceRuntime make_runtime(int chunks) {
    if (chunks == 1) return FakeDeviceRuntime({{1u << 20, 1u << 20}});
    return FakeDeviceRuntime({{64 * 16, 1u << 20}, {32 * 16, 1u << 20}, {64 * 16, 1u << 20}});
}

class GateHarness : public TableFixture, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        runtime = std::make_unique<FakeDeviceRuntime>(make_runtime(GetParam()));
        device = std::make_unique<DeviceQPU>(*runtime);
        device->set_memory_reserve(0);
    }
    void TearDown() override {
        device.reset();
        TableFixture::TearDown();
    }

    // Applies the gate to the same random state on both sides and compares;
    // every loop index of the gate must have been visited exactly once.
    void check(int type, const Qubits& targets, const Qubits& controls, const Matrix& m,
               bool dagger, std::uint64_t seed) {
        const Matrix start = random_state(kQubits, seed);
        device->init_state(kQubits, start);
        ASSERT_EQ(device->chunks().size(), std::size_t(GetParam()));
        Tavro3::QStateCPU<double> cpu;
        cpu.init_state(kQubits, start);

        runtime->visits.clear();
        apply_device(*device, type, targets, controls, m, dagger);
        apply_cpu(cpu, GateType(type), targets, controls, m, dagger);
        Matrix got;
        device->get_state(got);
        const std::string what = "type " + std::to_string(type) + " dagger " + std::to_string(dagger) +
                                 " controls " + std::to_string(controls.size());
        EXPECT_LT(max_difference(got, cpu.get_state()), 1e-12) << what;
        if (type != GateType::I && !runtime->visits.empty()) {
            const bool once = std::all_of(runtime->visits.begin(), runtime->visits.end(),
                                          [](int v) { return v == 1; });
            EXPECT_TRUE(once) << what;
        }
    }

    std::unique_ptr<FakeDeviceRuntime> runtime;
    std::unique_ptr<DeviceQPU> device;
};

TEST_P(GateHarness, EveryFixedKindMatchesTheCpuState) {
    std::uint64_t seed = 1;
    for (const Kind& kind : functor_kinds()) {
        // Targets straddle the chunk boundaries (bits 5 and 6 split the three chunks).
        const Qubits targets = kind.targets == 1 ? Qubits{6} : Qubits{6, 2};
        const Qubits reversed = kind.targets == 1 ? Qubits{0} : Qubits{1, 5};
        const Matrix m = gate_matrix(kind.type, targets);
        const Matrix mr = gate_matrix(kind.type, reversed);
        for (bool dagger : {false, true}) {
            check(kind.type, targets, {}, m, dagger, seed++);
            check(kind.type, targets, {0, 4}, m, dagger, seed++);
            check(kind.type, reversed, {6}, mr, dagger, seed++);
        }
    }
}

TEST_P(GateHarness, OraclesOfOneToFiveTargetsMatchTheCpuState) {
    const std::vector<Qubits> target_lists = {{3}, {5, 1}, {6, 0, 3}, {2, 6, 4, 0}, {1, 6, 3, 5, 0}};
    std::uint64_t seed = 100;
    for (const Qubits& targets : target_lists) {
        const Matrix m = row_major(random_unitary(std::size_t(1) << targets.size(), seed));
        Qubits controls;
        for (std::size_t q = 0; q < kQubits && controls.size() < 2; ++q)
            if (std::find(targets.begin(), targets.end(), q) == targets.end()) controls.push_back(q);
        for (bool dagger : {false, true}) {
            check(GateType::ORACLE, targets, {}, m, dagger, seed++);
            check(GateType::ORACLE, targets, controls, m, dagger, seed++);
        }
    }
}

TEST_P(GateHarness, MeasurementCollapsesAndRenormalises) {
    // |+> on qubit 6 (the top bit, split over chunks) times |1> on qubit 0.
    device->init_state(kQubits, {});
    const Matrix h = gate_matrix(GateType::H, {6});
    const Matrix x = gate_matrix(GateType::X, {0});
    int ones = 0;
    const int runs = 400;
    for (int r = 0; r < runs; ++r) {
        device->init_state(kQubits, {});
        device->apply_gate(GateType::H, h, {6}, 1, false);
        device->apply_gate(GateType::X, x, {0}, 1, false);
        EXPECT_EQ(device->qubit_measure(0), 1);  // certain outcome
        const int outcome = device->qubit_measure(6);
        ones += outcome;
        Matrix s;
        device->get_state(s);
        const std::size_t kept = 1 + (std::size_t(outcome) << 6);
        EXPECT_NEAR(std::abs(s[kept]), 1.0, 1e-14);
        EXPECT_EQ(std::abs(s[kept ^ (std::size_t(1) << 6)]), 0.0);
    }
    // Binomial(400, 1/2): standard deviation 10; 6 sigma either way.
    EXPECT_NEAR(ones, runs / 2, 60);
}

TEST_P(GateHarness, MeasurementOfAComplexStateScalesBothPartsOfTheKeptHalf) {
    const Matrix start = random_state(kQubits, 77);
    for (std::size_t q = 0; q < kQubits; ++q) {
        device->init_state(kQubits, start);
        const int outcome = device->qubit_measure(q);
        double weight = 0.0;
        for (std::size_t i = 0; i < start.size(); ++i)
            if (((i >> q) & 1) == std::size_t(outcome)) weight += std::norm(start[i]);
        Matrix expected(start.size());
        for (std::size_t i = 0; i < start.size(); ++i)
            if (((i >> q) & 1) == std::size_t(outcome)) expected[i] = start[i] / std::sqrt(weight);
        Matrix got;
        device->get_state(got);
        EXPECT_LT(max_difference(got, expected), 1e-12) << "qubit " << q;
    }
}

TEST_P(GateHarness, MeasurementAfterAProjectorNeverPicksAnEmptyBranch) {
    // H then P0 (or P1) leaves half the norm on one branch only: that branch
    // is measured every time, and the state comes back normalised.
    for (const auto& [projector, bit] : {std::pair{GateType::P0, 0}, std::pair{GateType::P1, 1}}) {
        for (std::size_t q : {std::size_t(0), std::size_t(6)}) {
            for (int run = 0; run < 100; ++run) {
                device->init_state(kQubits, {});
                device->apply_gate(GateType::H, gate_matrix(GateType::H, {q}), {q}, 1, false);
                device->apply_gate(projector, gate_matrix(projector, {q}), {q}, 1, false);
                ASSERT_EQ(device->qubit_measure(q), bit) << "qubit " << q << " run " << run;
                Matrix s;
                device->get_state(s);
                EXPECT_NEAR(std::abs(s[std::size_t(bit) << q]), 1.0, 1e-14);
            }
        }
    }
    // Nothing left to measure: a clear error, not a NaN state.
    device->init_state(kQubits, {});
    device->apply_gate(GateType::P1, gate_matrix(GateType::P1, {2}), {2}, 1, false);
    EXPECT_EQ(runtime_error_text([&] { device->qubit_measure(4); }),
              "DeviceQPU::qubit_measure: the state has zero norm.");
    // A norm that is not finite (an amplitude of 1e200 overflows its square)
    // is told apart from a zero one.
    const double inf = std::numeric_limits<double>::infinity();
    for (const std::complex<double> a : {std::complex<double>(std::nan(""), 0.0),
                                         std::complex<double>(0.0, inf), std::complex<double>(1e200, 0.0)}) {
        Matrix start(std::size_t(1) << kQubits);
        start[5] = a;
        device->init_state(kQubits, start);
        EXPECT_EQ(runtime_error_text([&] { device->qubit_measure(1); }),
                  "DeviceQPU::qubit_measure: the state's norm is not finite.") << a;
    }
}

TEST_P(GateHarness, MeasurementAfterAProjectorOnAnotherQubitIsFair) {
    // H(0), H(1), P0(1) leaves a norm of 1/2, split evenly between the
    // outcomes of qubit 0: each must come up half the time.
    const Matrix h0 = gate_matrix(GateType::H, {0}), h1 = gate_matrix(GateType::H, {1});
    const Matrix p0 = gate_matrix(GateType::P0, {1});
    const int runs = 1000;
    int ones = 0;
    for (int r = 0; r < runs; ++r) {
        device->init_state(kQubits, {});
        device->apply_gate(GateType::H, h0, {0}, 1, false);
        device->apply_gate(GateType::H, h1, {1}, 1, false);
        device->apply_gate(GateType::P0, p0, {1}, 1, false);
        ones += device->qubit_measure(0);
    }
    // Binomial(1000, 1/2): standard deviation 15.8; 6 sigma either way.
    EXPECT_NEAR(ones, runs / 2, 95);
}

// A Kraus operator's probability, the expectation of K^dagger K summed on the
// device, equals ||K psi||^2 from the dense reference for targets within a
// chunk and across the split, in either order; the state is neither copied
// to the host nor changed.
TEST_P(GateHarness, KrausProbabilitiesAreSummedOnTheDeviceWithoutACopy) {
    const std::vector<Qubits> target_lists = {{0}, {6}, {3}, {6, 2}, {1, 5}, {0, 6}};
    std::uint64_t seed = 300;
    for (const Qubits& targets : target_lists) {
        const Matrix start = random_state(kQubits, seed++);
        device->init_state(kQubits, start);
        const ref::Vec psi = Eigen::Map<const ref::Vec>(start.data(), Eigen::Index(start.size()));
        const int copies = runtime->copies_to_host;
        double total = 0.0;
        for (const ref::Mat& k : ref::random_kraus_set(std::size_t(1) << targets.size(), 2, seed++)) {
            const double want =
                ref::apply_on_qubits(kQubits, ref::Qubits(targets.begin(), targets.end()), k, psi)
                    .squaredNorm();
            const double got = device->expectation(Tavro3::gram_matrix(row_major(k)), targets);
            EXPECT_NEAR(got, want, 1e-12) << targets[0];
            total += got;
        }
        EXPECT_NEAR(total, 1.0, 1e-12);
        EXPECT_EQ(runtime->copies_to_host, copies);
        Matrix after;
        device->get_state(after);
        EXPECT_EQ(after, start);
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, GateHarness, ::testing::Values(1, 3),
                         [](const auto& info) { return info.param == 1 ? "OneChunk" : "ThreeChunks"; });

}  // namespace
