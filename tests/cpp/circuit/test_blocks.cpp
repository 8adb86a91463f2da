// Block unitaries and block collection: fused programs against the reference.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "CircuitReference.h"
#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/QProg.h"
#include "support/StopAtAsk.h"

using namespace Tavro3;
using circuit_ref::gate_unitary;
using circuit_ref::gates_unitary;

namespace {

// Each helper builds a gate from its type, target list and control list; gate_on and cnot pass no
// parameter list, and rot passes the angle as the one parameter.
QGate gate_on(GateType type, Qubit q) { return QGate(type, {q}, {}); }
QGate cnot(Qubit c, Qubit t) { return QGate(GateType::CNOT, {c, t}, {}); }
QGate rot(GateType type, Qubit q, double angle) { return QGate(type, {q}, {}, {angle}); }

// Unitary of a fused program's gates (U4 and ORACLE) on n qubits.
ref::Mat fused_unitary(std::size_t n, const QProg& fused) {
    // Only gate nodes are kept, so measurements in a fused program do not enter the product;
    // gates_unitary multiplies them in node order on n qubits.
    std::vector<QGate> gates;
    for (const auto& node : fused.nodes()) {
        if (const auto* g = std::get_if<QGate>(&node)) gates.push_back(*g);
    }
    return gates_unitary(n, gates);
}

// Every gate node is a U4 on one qubit or an ORACLE on 2..limit ascending qubits.
void expect_block_shapes(const QProg& fused, std::size_t limit) {
    for (const auto& node : fused.nodes()) {
        const auto* g = std::get_if<QGate>(&node);
        // Measurement nodes are skipped, since only gate shapes are checked here.
        if (g == nullptr) continue;
        const auto t = g->target_qubits();
        EXPECT_TRUE(g->control_qubits().empty());
        if (g->gate_type() == GateType::U4) {
            EXPECT_EQ(t.size(), 1u);
        } else {
            ASSERT_EQ(g->gate_type(), GateType::ORACLE);
            EXPECT_GE(t.size(), 2u);
            EXPECT_LE(t.size(), limit);
            // Sorted together with the duplicate check below means the targets are strictly
            // ascending.
            EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
            EXPECT_EQ(std::set<Qubit>(t.begin(), t.end()).size(), t.size());
        }
    }
}

// Each gate becomes one top-level node, in the order given.
QProg program_of(const std::vector<QGate>& gates) {
    QProg p;
    for (const auto& g : gates) p.append(g);
    return p;
}

// The targets of every gate node, U4 included, in node order; tests that do not sort this list
// also check the order of the blocks.
std::vector<QubitVector> oracle_targets(const QProg& fused) {
    std::vector<QubitVector> out;
    for (const auto& node : fused.nodes()) {
        if (const auto* g = std::get_if<QGate>(&node)) out.push_back(g->target_qubits());
    }
    return out;
}

}  // namespace

TEST(BlockToGate, CnotBlocksOnTwoQubits) {
    const QProg host;
    QubitVector qs{2, 5};
    // With targets {2, 5}, qubit 2 is the low bit of the 4x4 matrix, so a CNOT controlled on 2
    // swaps index 1 (q2=1, q5=0) with index 3 (q2=1, q5=1).
    const QGate a = host.block_to_gate({cnot(2, 5)}, qs);
    EXPECT_EQ(a.gate_type(), GateType::ORACLE);
    EXPECT_EQ(a.target_qubits(), (QubitVector{2, 5}));
    ref::Mat swap13 = ref::identity(4);
    swap13.row(1).swap(swap13.row(3));
    EXPECT_LT(ref::max_abs_diff(a.oracle_matrix(), swap13), 1e-14);

    QubitVector reversed{5, 2};
    // The qubit list is taken by reference and is sorted in place, so reversed reads {2, 5}
    // afterwards.
    const QGate b = host.block_to_gate({cnot(5, 2).dagger()}, reversed);  // a daggered CNOT is a CNOT
    EXPECT_EQ(reversed, (QubitVector{2, 5}));
    EXPECT_EQ(b.target_qubits(), (QubitVector{2, 5}));
    ref::Mat swap23 = ref::identity(4);
    // Control 5 is now the high bit, so index 2 (q5=1, q2=0) swaps with index 3.
    swap23.row(2).swap(swap23.row(3));
    EXPECT_LT(ref::max_abs_diff(b.oracle_matrix(), swap23), 1e-14);
}

TEST(BlockToGate, OneQubitBlocksBecomeU4) {
    const QProg host;
    QubitVector q0{0};
    // Gates apply in list order, so X then H gives the product H * X.
    const QGate g = host.block_to_gate({gate_on(GateType::X, 0), gate_on(GateType::H, 0)}, q0);
    EXPECT_EQ(g.gate_type(), GateType::U4);
    EXPECT_LT(ref::max_abs_diff(gate_unitary(1, g), ref::hadamard() * ref::pauli_x()), 1e-12);

    QubitVector q3{3};
    const QGate s_dag = host.block_to_gate({gate_on(GateType::S, 3).dagger()}, q3);
    EXPECT_EQ(s_dag.target_qubits(), (QubitVector{3}));
    // The block on qubit 3 is compared in a 4-qubit space against the adjoint of S on the same
    // qubit.
    EXPECT_LT(ref::max_abs_diff(gate_unitary(4, s_dag), gate_unitary(4, gate_on(GateType::S, 3)).adjoint()),
              1e-12);
}

TEST(BlockToGate, MixedTwoQubitBlockMatchesReference) {
    const QProg host;
    std::vector<QGate> gates{rot(GateType::RX, 4, 0.3), QGate(GateType::SWAP, {4, 1}, {}),
                             QGate(GateType::Y, {1}, {4}, {}).dagger(), QGate(GateType::CZ, {1, 4}, {}),
                             cnot(4, 1), rot(GateType::RZ, 1, -1.1)};
    // The list mixes a SWAP, a daggered controlled Y, a CZ and rotations on qubits 4 and 1;
    // comparing on 5 qubits makes the check independent of how the list is sorted.
    QubitVector qs{4, 1};
    const QGate g = host.block_to_gate(gates, qs);
    EXPECT_LT(ref::max_abs_diff(gate_unitary(5, g), gates_unitary(5, gates)), 1e-12);
}

TEST(BlockToGate, NonUnitaryBlocksAndGatesWithoutMatrixFailCleanly) {
    const QProg host;
    QubitVector q0{0};
    try {
        // The single-qubit projector P0 is refused as non-unitary, with this exact message.
        host.block_to_gate({gate_on(GateType::P0, 0)}, q0);
        FAIL() << "a projector became a U4 gate";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Non-unitary matrix for QOracle-gate.");
    }
    QubitVector q01{0, 1};
    EXPECT_THROW(host.block_to_gate({QGate(GateType::P00, {0, 1}, {})}, q01), std::invalid_argument);
    // A gate without a matrix fails on the calling thread, outside the parallel loop.
    testing::internal::CaptureStderr();
    // A Measure gate in the block makes the call throw runtime_error; stderr is captured so that
    // any report it writes stays out of the test output.
    EXPECT_THROW(host.block_to_gate({gate_on(GateType::H, 0), gate_on(GateType::Measure, 1)}, q01),
                 std::runtime_error);
    testing::internal::GetCapturedStderr();
}

TEST(GetCircuitState, RefusesWrongSizesAndLargeGates) {
    std::unordered_map<std::uint64_t, std::int32_t> positions{{0, 0}, {1, 1}, {2, 2}};
    std::vector<std::complex<double>> state(4);
    try {
        // Three qubits need a state of 2^3 = 8 amplitudes, so 4 is refused before any gate runs.
        get_circuit_state(state, {}, {0, 1, 2}, positions);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "init_state.size() != std::pow(2, qubits.size())");
    }
    std::vector<std::complex<double>> state8(8);
    state8[0] = 1.0;
    try {
        get_circuit_state(state8, {QGate(GateType::TOFFOLI, {0, 1, 2}, {})}, {0, 1, 2}, positions);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "get_circuit_state not support circuits with more than two qubits");
    }
    // Position 2 for qubit 2 makes X move the amplitude from index 0 to index 1 << 2 = 4.
    get_circuit_state(state8, {gate_on(GateType::X, 2)}, {0, 1, 2}, positions);
    EXPECT_EQ(state8[4], std::complex<double>(1.0));
}

TEST(GateLayers, LayerIsOnePastTheDeepestSharingGate) {
    // Each gate goes one layer past the deepest earlier gate that shares a qubit with it. Gate 1
    // {0,1} follows gate 0 into layer 1, gate 3 {2,3} follows gate 2 into layer 1, and gate 4
    // {1,2} follows both into layer 2. Gate 5 has no qubits and gate 6 shares none, so both stay
    // in layer 0.
    const auto layers = get_gate_layers({{0}, {0, 1}, {2}, {2, 3}, {1, 2}, {}, {5}});
    EXPECT_EQ(layers, (std::vector<std::vector<std::uint64_t>>{{0, 2, 6}, {1, 3}, {4}}));
}

TEST(CollectBlocks, EmptyAndMeasurementOnlyPrograms) {
    const QProg empty;
    // Collecting an empty program still yields a new plain program with a name of its own.
    const QProg fused = empty.collect_nq_blocks(4);
    EXPECT_TRUE(fused.nodes().empty());
    EXPECT_NE(fused.name(), empty.name());
    EXPECT_EQ(fused.kind(), PROG_PLAIN);

    QProg measures;
    measures.append(QMeasure(1, ClassicalBitRef(3))).append(QMeasure(0, ClassicalBitRef(4)));
    const QProg fused_m = measures.collect_nq_blocks(4);
    // A program of measurements alone keeps them all, in their order and with their bits.
    ASSERT_EQ(fused_m.nodes().size(), 2u);
    EXPECT_EQ(std::get<QMeasure>(fused_m.nodes()[0]).cbit().index, 3u);
    EXPECT_EQ(std::get<QMeasure>(fused_m.nodes()[1]).qubit(), 0u);
}

TEST(CollectBlocks, WorkedExamples) {
    const std::vector<QGate> one_block{gate_on(GateType::H, 0), cnot(0, 1), gate_on(GateType::H, 2),
                                       cnot(2, 3),
                                       cnot(1, 2)};
    std::vector<QubitVector> one_block_qubits;
    for (const auto& g : one_block) one_block_qubits.push_back(g.qubits());
    EXPECT_EQ(get_gate_layers(one_block_qubits), (std::vector<std::vector<std::uint64_t>>{{0, 2}, {1, 3}, {4}}));
    // H0, CNOT 0-1, H2, CNOT 2-3 and CNOT 1-2 touch four qubits, within the limit of 4, so they
    // fuse into one oracle.
    const QProg a = program_of(one_block).collect_nq_blocks(4);
    EXPECT_EQ(oracle_targets(a), (std::vector<QubitVector>{{0, 1, 2, 3}}));
    EXPECT_LT(ref::max_abs_diff(fused_unitary(4, a), gates_unitary(4, one_block)), 1e-12);

    const std::vector<QGate> three{cnot(0, 1), cnot(2, 3), cnot(4, 5)};
    const QProg b = program_of(three).collect_nq_blocks(4);
    auto targets = oracle_targets(b);
    // The blocks on {0,1,2,3} and {4,5} share no qubit, so their order is not checked.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<QubitVector>{{0, 1, 2, 3}, {4, 5}}));
    EXPECT_LT(ref::max_abs_diff(fused_unitary(6, b), gates_unitary(6, three)), 1e-12);

    const std::vector<QGate> later_block{cnot(0, 1), cnot(2, 3), cnot(3, 4), cnot(0, 4)};
    const QProg c = program_of(later_block).collect_nq_blocks(4);
    // CNOT 3-4 cannot join the full block on {0,1,2,3}, so it forms a second block with CNOT 0-4
    // on {0,3,4}. That block comes after the first, which is why this list is compared unsorted.
    EXPECT_EQ(oracle_targets(c), (std::vector<QubitVector>{{0, 1, 2, 3}, {0, 3, 4}}));
    EXPECT_LT(ref::max_abs_diff(fused_unitary(5, c), gates_unitary(5, later_block)), 1e-12);
}

TEST(CollectBlocks, LoneGatesAreAlwaysReplaced) {
    struct Case {
        QGate gate;
        GateType fused_type;
        QubitVector targets;
    };
    // A lone one-qubit gate becomes a U4 on its own qubit. A gate with two qubits, by a control or
    // by two targets, becomes an oracle on the sorted qubits with no controls left.
    const std::vector<Case> cases{
        {gate_on(GateType::H, 3), GateType::U4, {3}},
        {rot(GateType::RZ, 0, 0.7), GateType::U4, {0}},
        {cnot(4, 1), GateType::ORACLE, {1, 4}},
        {QGate(GateType::RX, {2}, {6}, {0.4}), GateType::ORACLE, {2, 6}},
    };
    for (const auto& c : cases) {
        const QProg fused = program_of({c.gate}).collect_nq_blocks(4);
        ASSERT_EQ(fused.nodes().size(), 1u);
        const auto& g = std::get<QGate>(fused.nodes()[0]);
        EXPECT_EQ(g.gate_type(), c.fused_type);
        EXPECT_EQ(g.target_qubits(), c.targets);
        EXPECT_TRUE(g.control_qubits().empty());
        // Both sides are compared on 7 qubits because the highest qubit used is 6.
        EXPECT_LT(ref::max_abs_diff(gates_unitary(7, {g}), gates_unitary(7, {c.gate})), 1e-12);
    }
    // A limit of 1 cannot hold a two-qubit gate and is refused.
    EXPECT_THROW(program_of({cnot(0, 1)}).collect_nq_blocks(1), std::invalid_argument);
}

TEST(CollectBlocks, MeasurementMovesAfterTheGates) {
    QProg p;
    p.append(gate_on(GateType::X, 0)).append(QMeasure(0, ClassicalBitRef(0))).append(gate_on(GateType::H, 0));
    // A measurement between gates on the same qubit makes the program not fusable, yet collection
    // still runs.
    EXPECT_FALSE(p.is_fusable());
    const QProg fused = p.collect_nq_blocks(4);
    ASSERT_EQ(fused.nodes().size(), 2u);
    const auto& g = std::get<QGate>(fused.nodes()[0]);
    EXPECT_EQ(g.gate_type(), GateType::U4);
    // X and H on qubit 0 fuse across the measurement into one U4 equal to H * X, and the
    // measurement is placed after it.
    EXPECT_LT(ref::max_abs_diff(gate_unitary(1, g), ref::hadamard() * ref::pauli_x()), 1e-12);
    EXPECT_EQ(fused.nodes()[1].index(), 3u);
}

TEST(CollectBlocks, DroppedAndRefusedGates) {
    QProg p;
    p.append(gate_on(GateType::H, 0))
        .append(QGate(GateType::BARRIER, {0, 1, 2}, {}))
        .append(cnot(0, 1))
        .append(QGate(GateType::IDLE, {2}, {}, {1.0}));
    const QProg fused = p.collect_nq_blocks(4);
    // BARRIER and IDLE are dropped, and H on 0 joins the CNOT, so one oracle on {0,1} is left.
    EXPECT_EQ(oracle_targets(fused), (std::vector<QubitVector>{{0, 1}}));

    // A TOFFOLI and an X with two controls each act on three qubits and make the whole collection
    // fail, even at a limit of 4.
    for (const QGate& big : {QGate(GateType::TOFFOLI, {0, 1, 2}, {}), QGate(GateType::X, {0}, {1, 2}, {})}) {
        QProg q(p);
        q.append(big);
        try {
            q.collect_nq_blocks(4);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "QProg::collect_nq_blocks not support circuits with more than two qubits");
        }
    }
    QProg repeated;
    // A CNOT whose control and target are the same qubit is refused.
    repeated.append(cnot(3, 3));
    EXPECT_THROW(repeated.collect_nq_blocks(4), std::runtime_error);
}

TEST(CollectBlocks, NestedAndConditionalGatesAreFusedOnce) {
    QCircuit c;
    c.append(gate_on(GateType::H, 1)).append(cnot(1, 2));
    // The circuit is daggered before it is appended, and its expanded gates carry that dagger into
    // the expected list.
    c.dagger_in_place();
    QProg branch;
    branch.append(gate_on(GateType::T, 0));
    branch.append(QMeasure(0, ClassicalBitRef(7)));
    QProg other_branch;
    other_branch.append(cnot(2, 0));
    QProg p;
    p.append(c)
        .append(QProg::make_loop({0}, branch))
        .append(KrausOp({0}, {}))
        .append(QMeasure(1, ClassicalBitRef(1)))
        .append(QProg::make_conditional({{{1}, false}, {{}, true}}, {branch, other_branch}));
    const QProg fused = p.collect_nq_blocks(4);
    std::vector<QGate> expected = c.expanded_gates();
    // The loop body's T is fused once, not once per iteration. The conditional adds both branches:
    // the second T and the CNOT from other_branch.
    expected.push_back(gate_on(GateType::T, 0));
    expected.push_back(gate_on(GateType::T, 0));
    expected.push_back(cnot(2, 0));
    EXPECT_LT(ref::max_abs_diff(fused_unitary(3, fused), gates_unitary(3, expected)), 1e-12);
    // Only fused gates, then the program's own measurement: no Kraus node, no
    // nested measurement, no condition survives.
    ASSERT_GE(fused.nodes().size(), 2u);
    // Every node but the last is a gate, at variant index 0.
    for (std::size_t i = 0; i + 1 < fused.nodes().size(); ++i) EXPECT_EQ(fused.nodes()[i].index(), 0u) << i;
    const auto& last = std::get<QMeasure>(fused.nodes().back());
    EXPECT_EQ(last.qubit(), 1u);
    EXPECT_EQ(last.cbit().index, 1u);
    EXPECT_EQ(fused.kind(), PROG_PLAIN);
    EXPECT_FALSE(fused.run_per_shot());
}

// The grouping rules alone would let blocks depend on each other here and lose gates.
TEST(CollectBlocks, CycleExampleKeepsEveryGate) {
    // Gate i uses the qubits of shape[i]. Even trials use CNOT and RX, odd trials use RZ
    // controlled by the first qubit and RY, so the same grouping is checked with different
    // matrices.
    const std::vector<QubitVector> shape{{0, 1}, {2, 3}, {4},    {5}, {0, 6}, {4},
                                         {5, 0}, {6, 7}, {4}, {4}, {7, 8}};
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    for (int trial = 0; trial < 5; ++trial) {
        std::vector<QGate> gates;
        for (const auto& qs : shape) {
            if (qs.size() == 1) {
                gates.push_back(rot(trial % 2 ? GateType::RY : GateType::RX, qs[0], angle(rng)));
            } else {
                gates.push_back(trial % 2 ? QGate(GateType::RZ, {qs[1]}, {qs[0]}, {angle(rng)})
                                          : cnot(qs[0], qs[1]));
            }
        }
        const QProg fused = program_of(gates).collect_nq_blocks(4);
        expect_block_shapes(fused, 4);
        // Gates 0, 1 on [0, 1, 2, 3]; 2, 3, 5, 8, 9 on [4, 5]; 4, 6, 7 on
        // [0, 5, 6, 7]; gate 10, refused by the block on [4, 5] that gate 7's
        // block depends on, in a block of its own.
        auto targets = oracle_targets(fused);
        std::sort(targets.begin(), targets.end());
        EXPECT_EQ(targets, (std::vector<QubitVector>{{0, 1, 2, 3}, {0, 5, 6, 7}, {4, 5}, {7, 8}}));
        ref::Vec expected = ref::random_state(9, 100 + trial);
        ref::Vec actual = expected;
        for (const auto& g : gates) circuit_ref::apply_gate(expected, g);
        // The fused program holds no measurement, so every node can be read as a gate.
        for (const auto& node : fused.nodes()) circuit_ref::apply_gate(actual, std::get<QGate>(node));
        EXPECT_LT((expected - actual).cwiseAbs().maxCoeff(), 1e-12) << trial;
    }
}

namespace {

// A random gate on one or two qubits: one-target kinds, one-target kinds with
// one control, or two-target kinds.
QGate random_small_gate(std::mt19937_64& rng, std::size_t n) {
    QubitVector all;
    for (Qubit q = 0; q < n; ++q) all.push_back(q);
    QGate g = circuit_ref::random_gate(rng, all, 1);
    while (g.qubits_num() > 2) g = circuit_ref::random_gate(rng, all, 1);
    return g;
}

}  // namespace

TEST(CollectBlocks, RandomProgramsMultiplyBackToTheirUnitary) {
    std::mt19937_64 rng(2025);
    for (int trial = 0; trial < 60; ++trial) {
        // Each trial varies the width (5 to 12 qubits), the block limit (2 to 4) and the gate
        // count (10 to 69).
        const std::size_t n = 5 + rng() % 8;  // 5 .. 12 qubits
        const std::int32_t limit = 2 + static_cast<std::int32_t>(rng() % 3);
        const std::size_t count = 10 + rng() % 60;
        std::vector<QGate> gates;
        QProg p;
        for (std::size_t i = 0; i < count; ++i) {
            gates.push_back(random_small_gate(rng, n));
            // About one gate in five is wrapped in its own circuit, so nested expansion is also
            // exercised.
            if (rng() % 5 == 0) {
                QCircuit c;
                c.append(gates.back());
                p.append(c);
            } else {
                p.append(gates.back());
            }
        }
        p.append(QMeasure(0, ClassicalBitRef(0)));
        SCOPED_TRACE(testing::Message() << "trial " << trial << " n " << n << " limit " << limit);
        const QProg fused = p.collect_nq_blocks(limit);
        expect_block_shapes(fused, static_cast<std::size_t>(limit));
        // The trailing measurement must stay last, at variant index 3, after all fused gates.
        ASSERT_EQ(fused.nodes().back().index(), 3u);
        for (std::uint64_t seed = 0; seed < 2; ++seed) {
            ref::Vec expected = ref::random_state(n, 1000 * trial + seed);
            ref::Vec actual = expected;
            for (const auto& g : gates) circuit_ref::apply_gate(expected, g);
            for (const auto& node : fused.nodes()) {
                if (const auto* g = std::get_if<QGate>(&node)) circuit_ref::apply_gate(actual, *g);
            }
            // Both orders are applied to two random states; the looser 1e-10 bound allows for
            // longer products of fused matrices.
            EXPECT_LT((expected - actual).cwiseAbs().maxCoeff(), 1e-10);
        }
    }
}

// Ctrl-C during the walk that asks whether a join would make a block reach
// itself ends the collection there, also where that walk is among the
// collection's last work: each block the walk follows asks the check.
// Eleven gates on eight qubits fused into three blocks of up to six qubits:
// the last five gates each walk before they join a block, seven asks in all,
// the last walk following two blocks. Asks 1-22 go to taking the gates out
// of the program, 23-29 to the first seven placements, 30-40 to the last four
// and the walks, 41-46 to ordering and building the three blocks. The check stops at
// ask 40, the last walk's last block; without asks inside the walks the
// collection asks 39 times in all and returns as if no stop had been said.
TEST(CollectBlocks, AStopSaidDuringTheReachabilityWalkEndsTheCollection) {
    using test_support::StopAtAsk;
    const std::vector<QubitVector> shape{{0, 6}, {3, 6}, {5, 0}, {7, 1}, {3, 4}, {6, 0},
                                         {5, 4}, {2},    {0, 7}, {4, 6}, {0, 2}};
    std::vector<QGate> gates;
    for (const QubitVector& qs : shape)
        gates.push_back(qs.size() == 1 ? gate_on(GateType::H, qs[0]) : cnot(qs[0], qs[1]));
    const QProg prog = program_of(gates);
    const int stop_at = 40;
    // The stop is armed to answer at ask 40, which the comment above places on the last walk's
    // last block.
    StopAtAsk::arm(stop_at);
    bool cancelled = false;
    try {
        CancellationScope scope(&StopAtAsk::check);
        prog.collect_nq_blocks(6);
    } catch (const Cancelled&) {
        cancelled = true;
    }
    EXPECT_TRUE(cancelled) << "returned after " << StopAtAsk::asks << " asks";
    // The count equals stop_at, so the collection asked no more after the stop was answered.
    EXPECT_EQ(StopAtAsk::asks, stop_at);
}
