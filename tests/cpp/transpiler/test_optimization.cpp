// OptimizationPass by level and the synthesis of two-qubit blocks.
#include <gtest/gtest.h>

#include "Transpiler/OptimizationPass.h"
#include "Transpiler/UnitarySynthesis.h"
#include "TranspilerTestSupport.h"
#include "Variational/VariationalGateFactories.h"
#include "support/ExpectThrow.h"

using namespace Tavro3;
using ref::Mat;
using ref::Vec;
using trtest::expect_dag_invariant;

namespace {

// The coupling edges are empty and every method is "default"; only the level varies, and the basic
// gate list is empty.
TranspilationParameter level_param(int level) {
    return TranspilationParameter({}, "default", "default", "default", "default", "default", "default",
                                  level, {}, FidelityData());
}

// The invariant is checked after build, so every test starts from a linked DAG.
DAGQCircuit built(const std::vector<QGate>& gates) {
    DAGQCircuit dag;
    dag.append_gates(gates, false);
    dag.build();
    expect_dag_invariant(dag);
    return dag;
}

// one builds a one-qubit gate with optional parameters. daggered returns the inverse of its copied
// argument, used for S-dagger.
QGate one(GateType t, Qubit q, std::vector<double> p = {}) { return QGate(t, {q}, p); }
QGate daggered(QGate g) { return g.dagger_in_place(); }

std::vector<GateType> kinds(const DAGQCircuit& dag) {
    std::vector<GateType> out;
    for (const QGate& g : dag.gates()) out.push_back(g.gate_type());
    return out;
}

// Runs one pass of the level on a copy of the gates.
DAGQCircuit optimised(const std::vector<QGate>& gates, int level, const std::string& name = "pre") {
    DAGQCircuit dag = built(gates);
    OptimizationPass(name, 1).run(dag, level_param(level));
    expect_dag_invariant(dag);
    return dag;
}

Mat operator_of(std::size_t n, const std::vector<QGate>& gates) { return trtest::gates_operator(n, gates); }

}  // namespace

TEST(OptimizationPass, LevelsAndNames) {
    const std::vector<QGate> gates = {CNOT(0, 1), CNOT(0, 1), H(0), H(0)};
    // Level 0 leaves all four gates, including the two pairs that level 1 would cancel.
    EXPECT_EQ(optimised(gates, 0).vertices.size(), 4u);
    // Levels outside 0 to 2 throw before any edit, so the DAG still has four vertices.
    for (int level : {3, -1}) {
        DAGQCircuit dag = built(gates);
        expect_throw_text<std::runtime_error>([&] { OptimizationPass("pre", 1).run(dag, level_param(level)); },
                                              "optimization_level only supports 0,1,2");
        EXPECT_EQ(dag.vertices.size(), 4u);
    }
    EXPECT_TRUE(OptimizationPass("pre", 1).is_pre);
    // is_pre is set only for the exact name "pre": case, a trailing space or another name all
    // clear it.
    for (const char* name : {"Pre", "pre ", "post", "default"}) EXPECT_FALSE(OptimizationPass(name, 1).is_pre);
    expect_throw_text<std::runtime_error>(
        [] { OptimizationPass("pre", 1).operate(QCircuit(), level_param(2)); },
        "OptimizationPass::operate(const QCircuit& circuit, const TranspilationParameter& param) is an "
        "unimplemented function");
}

// Identical CNOTs with nothing between them on either qubit cancel in pairs, and the vertices keep
// their ids. In "two groups", 0 and 1 cancel, and of the three reversed CNOTs 3 and 4 cancel,
// leaving id 2.
TEST(OptimizationPass, LevelOneCancelsCnotPairs) {
    struct Case {
        const char* name;
        std::vector<QGate> gates;
        std::vector<std::uint64_t> kept_ids;
    };
    const std::vector<Case> cases = {
        {"pair", {CNOT(0, 1), CNOT(0, 1)}, {}},
        {"three keep the first", {CNOT(0, 1), CNOT(0, 1), CNOT(0, 1)}, {0}},
        {"reversed pair stays", {CNOT(0, 1), CNOT(1, 0)}, {0, 1}},
        {"shared control only stays", {CNOT(0, 1), CNOT(0, 2)}, {0, 1}},
        {"shared target only stays", {CNOT(0, 2), CNOT(1, 2)}, {0, 1}},
        {"single stays", {CNOT(0, 1)}, {0}},
        {"broken by a gate between", {CNOT(0, 1), QGate(GateType::CZ, {1, 2}, {}), CNOT(0, 1)}, {0, 1, 2}},
        {"two groups", {CNOT(0, 1), CNOT(0, 1), CNOT(1, 0), CNOT(1, 0), CNOT(1, 0)}, {2}},
    };
    for (const Case& c : cases) {
        DAGQCircuit dag = built(c.gates);
        OptimizationPass::cancel_cnot_runs(dag);
        expect_dag_invariant(dag);
        std::vector<std::uint64_t> ids;
        for (const DAGVertex& v : dag.vertices) ids.push_back(v.id);
        EXPECT_EQ(ids, c.kept_ids) << c.name;
    }
}

// Runs of one-qubit gates become one U4, or nothing when their product is the identity. Measure,
// barrier and P0 stay in place and split the runs, while ECHO and IDLE are dropped.
TEST(OptimizationPass, LevelOneMergesOneQubitRuns) {
    const QGate measure(GateType::Measure, {0}, {0.0});
    const QGate barrier(GateType::BARRIER, {1}, {});
    struct Case {
        const char* name;
        std::vector<QGate> gates;
        std::vector<GateType> expected;
    };
    const std::vector<Case> cases = {
        {"H H vanish", {H(0), H(0)}, {}},
        {"S-dagger S vanish", {daggered(one(GateType::S, 0)), one(GateType::S, 0)}, {}},
        {"S T before the CNOT", {one(GateType::S, 0), T(0), CNOT(0, 1)}, {GateType::U4, GateType::CNOT}},
        {"measure flushes and stays", {H(0), measure, H(0)}, {GateType::U4, GateType::Measure, GateType::U4}},
        {"echo and idle absorbed", {QGate(GateType::ECHO, {0}, {}), QGate(GateType::IDLE, {1}, {})}, {}},
        {"barrier kept in place", {H(1), barrier, one(GateType::X, 1)},
         {GateType::U4, GateType::BARRIER, GateType::U4}},
        {"projector kept", {H(0), one(GateType::P0, 0), H(0)}, {GateType::U4, GateType::P0, GateType::U4}},
        {"pending flushed by qubit order", {one(GateType::X, 2), H(0), CNOT(0, 1)},
         {GateType::U4, GateType::CNOT, GateType::U4}},
    };
    for (const Case& c : cases) {
        const DAGQCircuit dag = optimised(c.gates, 1);
        EXPECT_EQ(kinds(dag), c.expected) << c.name;
        // After the pass the ids are renumbered 0, 1, 2, ... in list order.
        std::uint64_t id = 0;
        for (const DAGVertex& v : dag.vertices) EXPECT_EQ(v.id, id++) << c.name;
    }
    // The merged unitary is the product, phase included.
    const std::vector<QGate> gates = {one(GateType::S, 0), T(0), one(GateType::RY, 0, {0.7}), CNOT(0, 1)};
    // The merged U4 must match S, T and RY exactly, global phase included, to 1e-12.
    EXPECT_LT(ref::max_abs_diff(operator_of(2, optimised(gates, 1).gates()), operator_of(2, gates)), 1e-12);
}

TEST(UnitarySynthesis, BlockReplacements) {
    // Builds the DAG, expects exactly one block and synthesises it into slot 0. It returns whether
    // flag 0 was set to 1, which marks the block as replaced by the slot.
    const auto synth = [](const std::vector<QGate>& gates, QCircuit& slot) {
        const DAGQCircuit dag = built(gates);
        const std::vector<Block2q> blocks = dag.collect_2q_blocks();
        EXPECT_EQ(blocks.size(), 1u);
        std::vector<QCircuit> slots(1);
        std::vector<unsigned char> flags(1, 0);
        unitary_synthesis(dag, blocks[0], 0, slots, flags);
        slot = slots[0];
        return flags[0] == 1;
    };
    QCircuit slot;
    // Flag 0 stays unset, so H, CNOT, H is left as it is and the slot stays empty.
    EXPECT_FALSE(synth({H(0), CNOT(0, 1), H(1)}, slot));
    EXPECT_TRUE(slot.nodes().empty());

    // The two CNOTs give the identity: the block is replaced by an empty slot.
    EXPECT_TRUE(synth({CNOT(0, 1), CNOT(0, 1)}, slot));
    EXPECT_TRUE(slot.nodes().empty());

    // X (x) H: U4 on the larger qubit first, then on the smaller, phase kept.
    const std::vector<QGate> product = {CNOT(2, 5), CNOT(2, 5), H(2), X(5)};
    EXPECT_TRUE(synth(product, slot));
    const std::vector<QGate> out = slot.expanded_gates(false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].gate_type(), GateType::U4);
    EXPECT_EQ(out[0].target_qubits(), QubitVector{5});
    EXPECT_EQ(out[1].target_qubits(), QubitVector{2});
    EXPECT_LT(ref::max_abs_diff(operator_of(6, out), operator_of(6, product)), 1e-12);

    // A product with one factor the identity up to a phase: one U4, phase kept.
    const std::vector<QGate> phased = {QGate(GateType::CZ, {0, 1}, {}), one(GateType::S, 1),
                                       QGate(GateType::CZ, {0, 1}, {})};
    EXPECT_TRUE(synth(phased, slot));
    ASSERT_EQ(slot.nodes().size(), 1u);
    EXPECT_LT(ref::max_abs_diff(operator_of(2, slot.expanded_gates(false)), operator_of(2, phased)), 1e-12);

    const std::vector<QGate> entangling = {QGate(GateType::CZ, {3, 1}, {}), RX(1, 0.3),
                                           QGate(GateType::CZ, {1, 3}, {})};
    EXPECT_TRUE(synth(entangling, slot));
    ASSERT_EQ(slot.nodes().size(), 1u);
    const QGate oracle = slot.expanded_gates(false)[0];
    EXPECT_EQ(oracle.gate_type(), GateType::ORACLE);
    // The targets come out in ascending order, {1, 3}, although the first CZ was written (3, 1).
    EXPECT_EQ(oracle.target_qubits(), (QubitVector{1, 3}));
    EXPECT_LT(ref::max_abs_diff(operator_of(4, {oracle}), operator_of(4, entangling)), 1e-12);
}

TEST(UnitarySynthesis, ScreeningAndForeignQubit) {
    const DAGQCircuit dag = built({CNOT(0, 1), QGate(GateType::BARRIER, {0, 1}, {}), CNOT(0, 1), H(2)});
    std::vector<QCircuit> slots(1);
    std::vector<unsigned char> flags(1, 0);
    // A Block2q holds the qubit pair, then vertex ids. Id 1 is the barrier, so the block is
    // skipped with flag 0.
    unitary_synthesis(dag, Block2q{{0, 1}, {0, 1, 2}}, 0, slots, flags);
    EXPECT_EQ(flags[0], 0);
    expect_throw_text<std::runtime_error>(
        [&] { unitary_synthesis(dag, Block2q{{0, 1}, {0, 2, 3}}, 0, slots, flags); }, "unitary_synthesis error");
    EXPECT_EQ(flags[0], 0);
    EXPECT_TRUE(slots[0].nodes().empty());
}

TEST(OptimizationPass, LevelTwoNearProductStaysNear) {
    // A block that is a product only up to a tiny entangling angle must not
    // turn into a Z on one qubit, and a weakly entangling one is no product.
    for (double e : {1e-9, 1e-7, 1e-5, 1e-4}) {
        const std::vector<QGate> gates = {CNOT(0, 1), RZ(1, e), CNOT(0, 1)};
        const DAGQCircuit dag = optimised(gates, 2);
        // For every e, the optimised gates must stay within 1e-6 of the original operator.
        EXPECT_LT(ref::max_abs_diff(operator_of(2, dag.gates()), operator_of(2, gates)), 1e-6) << e;
    }
}

// No layout was set. With layout_complete true the post pass does nothing; with it false, the
// three CNOTs, whose product is one CNOT, become a single ORACLE.
TEST(OptimizationPass, PostPassSkipsCompleteEmptyLayout) {
    const std::vector<QGate> gates = {CNOT(0, 1), CNOT(0, 1), CNOT(0, 1)};
    DAGQCircuit dag = built(gates);
    dag.layout_complete = true;
    OptimizationPass("post", 1).run(dag, level_param(2));
    EXPECT_EQ(dag.vertices.size(), 3u);
    dag.layout_complete = false;
    OptimizationPass("post", 1).run(dag, level_param(2));
    expect_dag_invariant(dag);
    EXPECT_EQ(kinds(dag), std::vector<GateType>{GateType::ORACLE});
}

TEST(OptimizationPass, ThreadShares) {
    // 1003 indices over 4 threads: thread 0 gets 251 of them, from 0 to 1000, and thread 3 gets
    // 250. With only 3 indices, thread 1 gets index 1 alone.
    EXPECT_EQ(OptimizationPass::thread_share(1003, 4, 0).size(), 251u);
    EXPECT_EQ(OptimizationPass::thread_share(1003, 4, 0).front(), 0u);
    EXPECT_EQ(OptimizationPass::thread_share(1003, 4, 0).back(), 1000u);
    EXPECT_EQ(OptimizationPass::thread_share(1003, 4, 2).back(), 1002u);
    EXPECT_EQ(OptimizationPass::thread_share(1003, 4, 3).size(), 250u);
    EXPECT_EQ(OptimizationPass::thread_share(1003, 4, 3).front(), 750u);
    EXPECT_EQ(OptimizationPass::thread_share(1003, 4, 3).back(), 999u);
    EXPECT_EQ(OptimizationPass::thread_share(3, 4, 1), std::vector<std::size_t>{1});
}

// Serial and 4-thread synthesis must agree exactly: same flags, same qubits and equal matrices,
// with no tolerance.
TEST(OptimizationPass, ThreadedSynthesisMatchesSerial) {
    // Many short blocks on alternating pairs of 10 qubits.
    std::mt19937_64 rng(5);
    std::vector<QGate> gates;
    for (int i = 0; i < 1600; ++i) {
        const Qubit a = rng() % 10;
        const Qubit b = (a + 1 + rng() % 9) % 10;
        gates.push_back(RY(a, 0.1 * double(i % 17)));
        gates.push_back(CNOT(a, b));
        gates.push_back(RX(b, 0.05 * double(i % 13)));
        gates.push_back(QGate(GateType::CZ, {b, a}, {}));
    }
    const DAGQCircuit dag = built(gates);
    const std::vector<Block2q> blocks = dag.collect_2q_blocks();
    ASSERT_GE(blocks.size(), OptimizationPass::kThreadedBlocks);
    std::vector<QCircuit> serial(blocks.size()), threaded(blocks.size());
    std::vector<unsigned char> serial_flags(blocks.size(), 0), threaded_flags(blocks.size(), 0);
    OptimizationPass::synthesize_blocks(dag, blocks, serial, serial_flags, 1);
    OptimizationPass::synthesize_blocks(dag, blocks, threaded, threaded_flags, 4);
    EXPECT_EQ(serial_flags, threaded_flags);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto s = serial[i].expanded_gates(false);
        const auto t = threaded[i].expanded_gates(false);
        ASSERT_EQ(s.size(), t.size());
        for (std::size_t k = 0; k < s.size(); ++k) {
            EXPECT_EQ(s[k].qubits(), t[k].qubits());
            EXPECT_EQ(s[k].matrix(true), t[k].matrix(true));
        }
    }

    // The whole level-2 pass on the threaded path keeps the state.
    DAGQCircuit work = built(gates);
    OptimizationPass("pre", 1).run(work, level_param(2));
    expect_dag_invariant(work);
    const Vec start = ref::random_state(10, 3);
    Vec before = start, after = start;
    for (const QGate& g : gates) trtest::apply(before, g);
    for (const QGate& g : work.gates()) trtest::apply(after, g);
    EXPECT_LT((before - after).cwiseAbs().maxCoeff(), 1e-10);
}

// Gate ids alternate: CNOT(0,1) on even ids and H(2) on odd ones. Every block takes ids 0 and 2,
// except the last, which takes id 1, the H(2). The error thrown on a worker must reach the caller
// as the same runtime_error text.
TEST(OptimizationPass, ThreadErrorsReachTheCaller) {
    std::vector<QGate> gates;
    for (int i = 0; i < 1100; ++i) {
        gates.push_back(CNOT(0, 1));
        gates.push_back(H(2));
    }
    const DAGQCircuit dag = built(gates);
    std::vector<Block2q> blocks(1100, Block2q{{0, 1}, {0, 2}});
    blocks[1099].vertex_ids = {0, 1, 2};  // H(2) does not act on the pair
    std::vector<QCircuit> slots(blocks.size());
    std::vector<unsigned char> flags(blocks.size(), 0);
    expect_throw_text<std::runtime_error>(
        [&] { OptimizationPass::synthesize_blocks(dag, blocks, slots, flags, 4); }, "unitary_synthesis error");
}
