// Deeply nested circuits and programs: building, copying, flattening,
// expanding, fusing, running and destroying them walk the nesting with
// explicit stacks, so 10,000 levels work on the main thread and 2,000 on a
// thread with a 256 KiB stack. Every result is checked against the dense
// reference, built level by level from the gates' matrices.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "SimTestSupport.h"
#include "support/SmallStack.h"

using namespace Tavro3;
using namespace simtest;

namespace {

using support::kSmallStack;
using support::on_small_stack;
constexpr std::size_t kQubits = 4;  // qubits 0..2 carry the gates, 3 is a control
constexpr Qubit kControl = 3;

QGate level_gate(std::uint32_t level) {
    switch (level % 3) {
        case 0: return gate(GateType::RY, {level % 3}, {0.1 + 0.01 * (level % 17)});
        case 1: return gate(GateType::CNOT, {1, 2});
        default: return gate(GateType::T, {0});
    }
}

// A circuit nested `depth` levels deep and the operator it stands for: each
// level runs its own gate, then the level below; every third level is
// daggered, and the middle level is controlled by qubit 3, which nothing
// else uses.
struct Chain {
    QCircuit circuit;
    Mat unitary;
};

Chain chain(std::uint32_t depth) {
    Chain c{QCircuit(), ref::identity(std::size_t(1) << kQubits)};
    for (std::uint32_t level = 1; level <= depth; ++level) {
        QCircuit outer;
        const QGate g = level_gate(level);
        outer.append(g);
        outer.append(std::move(c.circuit));
        c.circuit = std::move(outer);
        c.unitary = (c.unitary * gate_operator(kQubits, g)).eval();
        if (level == depth / 2) {
            c.circuit.control({kControl});
            const Mat one = ref::embed(kQubits, {kControl}, ref::m2(0, 0, 0, 1));
            const Mat id = ref::identity(c.unitary.rows());
            c.unitary = ((id - one) + one * c.unitary).eval();
        }
        if (level % 3 == 0) {
            c.circuit.dagger_in_place();
            c.unitary = c.unitary.adjoint().eval();
        }
    }
    return c;
}

// The state after running `prog` once (no noise) on the CPU simulator.
Vec run_state(const QProg& prog) {
    CPUQVM<double> qvm;
    qvm.run(prog, 1, NoiseModel());
    return to_vec(qvm.get_result().final_state);
}

// Every operation on a chain of `depth` levels, checked against the reference.
void exercise_nesting(std::uint32_t depth) {
    Chain c = chain(depth);
    ASSERT_EQ(c.circuit.nesting_depth(), depth + 1);
    Vec expected = c.unitary * zero_state(kQubits);

    QCircuit copy(c.circuit);
    copy = c.circuit;
    EXPECT_EQ(copy.qubits().size(), kQubits);
    const std::vector<QGate> flat = copy.expanded_gates();
    EXPECT_EQ(flat.size(), std::size_t(depth));
    std::size_t two_qubit = 0;  // the gates below the controlled level carry qubit 3 too
    for (std::uint32_t level = 1; level <= depth; ++level)
        two_qubit += (level % 3 == 1 ? 2u : 1u) + (level <= depth / 2 ? 1u : 0u) == 2u;
    EXPECT_EQ(copy.expanded_gates(true).size(), two_qubit);
    Mat from_gates = ref::identity(std::size_t(1) << kQubits);
    for (const QGate& g : flat) from_gates = (gate_operator(kQubits, g) * from_gates).eval();
    EXPECT_LT(ref::max_abs_diff(from_gates, c.unitary), 1e-9);
    const QCircuit inverse = copy.dagger();
    EXPECT_EQ(inverse.expanded_gates().size(), flat.size());

    // As a program: flattened, converted, run.
    QProg prog(copy);
    EXPECT_EQ(prog.flatten().expanded_gates().size(), flat.size());
    EXPECT_EQ(prog.to_circuit().expanded_gates().size(), flat.size());
    EXPECT_TRUE(prog.is_fusable());
    EXPECT_LT(phase_free_distance(run_state(prog), expected), 1e-9);

    // Conditional programs nested `depth` levels deep, each taking its else
    // branch, the innermost holding the circuit.
    QProg branches(copy);
    for (std::uint32_t level = 1; level <= depth; ++level) {
        std::vector<QProg> inner;  // moved in: a braced list would copy
        inner.push_back(std::move(branches));
        branches = QProg::make_conditional({BranchExp{{}, true}}, std::move(inner));
    }
    const QProg branches_copy(branches);
    EXPECT_EQ(branches_copy.flatten().expanded_gates().size(), flat.size());
    EXPECT_LT(phase_free_distance(run_state(branches), expected), 1e-9);

    // Readout noise walks the program once per shot.
    NoiseModel noise;
    noise.set_readout_error({{0.9, 0.1}, {0.1, 0.9}});
    QProg measured(prog);
    measured.append(measure(0, 0));
    CPUQVM<double> qvm;
    qvm.run(measured, 2, noise);
    EXPECT_EQ(qvm.get_result().shots, 2u);

    // On 11 qubits the program is transpiled and fused into blocks first.
    QProg wide(prog);
    wide.append(gate(GateType::H, {10}));
    const Vec fused = run_state(wide);
    Vec wide_expected = Vec::Zero(Eigen::Index(1) << 11);
    for (Eigen::Index a = 0; a < expected.size(); ++a)
        wide_expected[a] = wide_expected[a + (Eigen::Index(1) << 10)] = expected[a] / std::sqrt(2.0);
    EXPECT_LT(phase_free_distance(fused, wide_expected), 1e-9);
}

// Plain programs nested `depth` levels deep (appending copies, so built in
// quadratic time), the innermost holding X(0), the outermost one first the
// circuit of `chain_depth` levels: walked, fused and flattened.
void exercise_program_nesting(std::uint32_t depth, std::uint32_t chain_depth) {
    const Chain c = chain(chain_depth);
    QProg nested;
    nested.append(gate(GateType::X, {0}));
    for (std::uint32_t level = 1; level <= depth; ++level) {
        QProg outer;
        if (level == depth) outer.append(c.circuit);
        outer.append(nested);
        nested = std::move(outer);
    }
    EXPECT_EQ(nested.nesting_depth(), std::max(depth + 1, chain_depth + 2));
    EXPECT_EQ(nested.qubits().size(), kQubits);
    const Vec expected = gate_operator(kQubits, gate(GateType::X, {0})) * c.unitary * zero_state(kQubits);
    EXPECT_LT(phase_free_distance(run_state(nested), expected), 1e-9);
    EXPECT_EQ(nested.flatten().expanded_gates().size(), std::size_t(chain_depth) + 1);
    EXPECT_TRUE(nested.is_fusable());
    QProg wide(nested);
    wide.append(gate(GateType::H, {10}));
    EXPECT_EQ(run_state(wide).size(), Eigen::Index(1) << 11);
}

}  // namespace

TEST(Nesting, TenThousandLevelsOnTheMainThread) {
    exercise_nesting(10000);
    exercise_program_nesting(2000, 10000);
}

TEST(Nesting, TwoThousandLevelsOnASmallStack) {
    on_small_stack(kSmallStack, [] {
        exercise_nesting(2000);
        exercise_program_nesting(2000, 2000);
    });
}

// Whole-circuit copies and conversions stop when asked to, between nodes.
TEST(Nesting, CopiesAndConversionsStopOnCancellation) {
    QCircuit inner;
    for (int i = 0; i < 1000; ++i) inner.append(gate(GateType::H, {Qubit(i % 3)}));
    QCircuit circuit;
    circuit.append(inner);
    QProg prog;
    prog.append(circuit);
    prog.append(QProg(circuit));
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"circuit copy", [&] { QCircuit copy(circuit); }},
        {"circuit expansion", [&] { circuit.expanded_gates(); }},
        {"program copy", [&] { QProg copy(prog); }},
        {"program from a circuit", [&] { QProg{circuit}; }},
        {"program gates", [&] { prog.expanded_gates(); }},
        {"program expansion", [&] { prog.expanded_nodes(); }},
        {"program flattening", [&] { prog.flattened_nodes(); }},
        {"program to circuit", [&] { prog.to_circuit(); }},
    };
    for (const auto& [name, work] : cases) {
        CancellationScope scope([] { return true; });
        EXPECT_THROW(work(), Cancelled) << name;
    }
}
