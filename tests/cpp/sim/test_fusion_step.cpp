// The transpile-and-fuse step of the CPU simulator: large programs give the
// same final state, the same sampled distribution and the same measurement
// mapping as the gate-by-gate walk.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/CPUQVM/ProgramFusion.h"
#include "SimTestSupport.h"
#include "transpiler/TranspilerTestSupport.h"

using namespace Tavro3;

namespace {

using Amplitudes = std::vector<std::complex<double>>;

// The program's gates walked one by one from |0...0> (no transpiling, no fusion).
Amplitudes unfused_state(const QProg& prog, std::size_t n) {
    CPUQVM<double> qvm;
    Amplitudes zero(std::size_t(1) << n);
    zero[0] = 1.0;
    qvm.init_state(zero);
    qvm.process_circuit(prog.to_circuit());
    const auto& state = qvm.get_state();
    return Amplitudes(state.begin(), state.end());
}

Amplitudes fused_state(const QProg& prog) {
    CPUQVM<double> qvm;
    qvm.run(prog, 1, NoiseModel());
    const auto& state = qvm.get_result().final_state;
    return Amplitudes(state.begin(), state.end());
}

template <class A, class B>
double max_diff(const A& a, const B& b) {
    EXPECT_EQ(a.size(), b.size());
    double d = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

}  // namespace

TEST(FusionStep, FinalStatesMatchTheUnfusedWalk) {
    std::mt19937_64 rng(31);
    for (std::uint64_t n : {11u, 15u, 20u}) {
        QProg p = trtest::random_program(rng, n, 15 * n);
        ASSERT_TRUE(program_wants_fusion(p, p.qubit_count(), NoiseModel()));
        const QProg fused = transpile_and_fuse(p);
        EXPECT_LT(fused.nodes().size(), p.nodes().size() / 2) << n;
        EXPECT_LT(max_diff(fused_state(p), unfused_state(p, n)), 1e-9) << n << " qubits";
    }
}

TEST(FusionStep, FinalStateMatchesTheDenseReference) {
    std::mt19937_64 rng(8);
    const std::uint64_t n = 11;
    const QProg p = trtest::random_program(rng, n, 200);
    ref::Vec psi = simtest::zero_state(n);
    for (const QGate& g : p.expanded_gates(false)) trtest::apply(psi, g);
    const Amplitudes got = fused_state(p);
    double d = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) d = std::max(d, std::abs(got[i] - psi[Eigen::Index(i)]));
    EXPECT_LT(d, 1e-9);
}

TEST(FusionStep, CircuitsAppliedToAStateMatch) {
    std::mt19937_64 rng(12);
    const std::uint64_t n = 18;
    const QCircuit c = trtest::random_program(rng, n, 1100).to_circuit();
    ASSERT_TRUE(circuit_wants_fusion(c));
    const ref::Vec start = ref::random_state(n, 4);
    Amplitudes amplitudes(start.data(), start.data() + start.size());

    CPUQVM<double> fused, plain;
    fused.init_state(amplitudes);
    plain.init_state(amplitudes);
    fused.run_circuit(c);
    plain.process_circuit(c);
    EXPECT_LT(max_diff(fused.get_state(), plain.get_state()), 1e-9);
}

TEST(FusionStep, SampledCountsKeepTheClassicalBitMapping) {
    // Qubits 2, 5 and 9 measured into bits 0, 2 and 1: the counts follow the
    // unfused probabilities within 5 standard deviations per outcome.
    std::mt19937_64 rng(99);
    const std::uint64_t n = 12;
    QProg p = trtest::random_program(rng, n, 150);
    const std::vector<std::pair<Qubit, std::uint64_t>> measured = {{2, 0}, {5, 2}, {9, 1}};
    for (const auto& [q, c] : measured) p.append(simtest::measure(q, c));

    const Amplitudes psi = unfused_state(p, n);
    std::map<std::string, double> expected;
    for (std::size_t i = 0; i < psi.size(); ++i) {
        std::string bits(3, '0');  // highest classical bit first
        for (const auto& [q, c] : measured)
            if ((i >> q) & 1) bits[2 - c] = '1';
        expected[bits] += std::norm(psi[i]);
    }
    const std::size_t shots = 4000;
    CPUQVM<double> qvm;
    qvm.run(p, shots, NoiseModel());
    const auto& counts = qvm.get_result().counts;
    std::size_t total = 0;
    for (const auto& [bits, count] : counts) {
        ASSERT_TRUE(expected.count(bits)) << bits;
        total += count;
    }
    EXPECT_EQ(total, shots);
    for (const auto& [bits, prob] : expected) {
        const auto it = counts.find(bits);
        const double freq = it == counts.end() ? 0.0 : double(it->second) / double(shots);
        EXPECT_NEAR(freq, prob, 5 * std::sqrt(prob * (1 - prob) / double(shots)) + 1e-3) << bits;
    }
}

TEST(FusionStep, ReadoutErrorsSurviveTheStep) {
    // X on qubit 4, then a readout that always reports the opposite value:
    // bit 3 reads 0 and bit 0 (qubit 1, untouched) reads 1 on every shot.
    QProg p;
    for (Qubit q = 0; q + 1 < 11; ++q) p.append(CNOT(q, q + 1)).append(CNOT(q, q + 1));
    p.append(simtest::gate(GateType::X, {4}));
    QMeasure flipped(4, ClassicalBitRef(3));
    flipped.set_readout_matrix({{0.0, 1.0}, {1.0, 0.0}});
    QMeasure other(1, ClassicalBitRef(0));
    other.set_readout_matrix({{0.0, 1.0}, {1.0, 0.0}});
    p.append(flipped).append(other);
    NoiseModel readout;
    readout.set_readout_error({{1.0, 0.0}, {0.0, 1.0}}, 7);  // per-shot path, qubit 7 unmeasured
    ASSERT_TRUE(program_wants_fusion(p, p.qubit_count(), readout));

    CPUQVM<double> qvm;
    qvm.run(p, 20, readout);
    const auto& counts = qvm.get_result().counts;
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts.begin()->first, "01");  // bit 3, then bit 0
    EXPECT_EQ(counts.begin()->second, 20u);
}

TEST(FusionStep, ProjectorsAndGatesOnMoreThanFiveQubitsSkipTheStep) {
    std::mt19937_64 rng(3);
    QProg p = trtest::random_program(rng, 11, 50);
    QProg wide(p);
    wide.append(QGate(GateType::X, {0}, {1, 2, 3, 4, 5}, {}));
    QProg projector(p);
    projector.append(simtest::gate(GateType::P1, {3}));
    EXPECT_TRUE(program_wants_fusion(p, 11, NoiseModel()));
    EXPECT_FALSE(program_wants_fusion(wide, 11, NoiseModel()));
    EXPECT_FALSE(program_wants_fusion(projector, 11, NoiseModel()));
    // Both still run, gate by gate.
    EXPECT_LT(max_diff(fused_state(wide), unfused_state(wide, 11)), 1e-12);
}

TEST(FusionStep, ProgramsWithWideGatesMatchTheUnfusedWalk) {
    // TOFFOLI with ascending and shuffled targets, doubly controlled
    // rotations, controlled oracles and a BARRIER (kept as it is) between
    // random one- and two-qubit gates.
    std::mt19937_64 rng(41);
    const std::uint64_t n = 12;
    QProg p = trtest::random_program(rng, n, 60);
    const std::vector<QGate> wide = {
        QGate(GateType::TOFFOLI, {0, 1, 2}, {}),
        QGate(GateType::TOFFOLI, {7, 3, 5}, {}),
        QGate(GateType::RY, {4}, {0.7}).control({9, 1}),
        QGate(GateType::U3, {11}, {0.3, -0.2, 1.1}).control({2, 6, 8}),
        Oracle({10, 4}, ref::random_unitary(4, 3)).control({0}),
        Oracle({6, 2, 9}, ref::random_unitary(8, 4)),
        QGate(GateType::SWAP, {1, 8}, {}).control({5}).dagger(),
        QGate(GateType::BARRIER, {3, 4, 5}, {}),
    };
    for (const QGate& g : wide) p.append(g).append(trtest::random_gate(rng, n));
    ASSERT_TRUE(program_wants_fusion(p, p.qubit_count(), NoiseModel()));
    // Phase included: the decompositions' dropped global phases are restored.
    EXPECT_LT(max_diff(fused_state(p), unfused_state(p, n)), 1e-9);
}

TEST(FusionStep, WideOraclesKeepTheirGlobalPhase) {
    // The Shannon decomposition of an oracle is exact only up to a phase; the
    // transpiled program must still give the walk's state to the amplitude.
    std::mt19937_64 rng(43);
    for (std::uint64_t seed = 0; seed < 4; ++seed) {
        QProg p;
        for (Qubit q = 0; q < 11; ++q) p.append(H(q));
        p.append(Oracle({6, 2, 9}, ref::random_unitary(8, 10 + seed)));
        p.append(Oracle({1, 3, 0, 7}, ref::random_unitary(16, 20 + seed)));
        p.append(QGate(GateType::U3, {5}, {0.3, -0.2, 1.1}).control({2, 6}));
        ASSERT_TRUE(program_wants_fusion(p, p.qubit_count(), NoiseModel()));
        EXPECT_LT(max_diff(fused_state(p), unfused_state(p, 11)), 1e-9) << seed;
    }
}
