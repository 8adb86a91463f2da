// Two-qubit block collection and runs of chosen gate kinds.
#include <gtest/gtest.h>

#include "TranspilerTestSupport.h"
#include "support/AddressSpaceLimit.h"
#include "support/ExpectThrow.h"
#include "support/InChild.h"
#include "support/StopAtAsk.h"

using namespace Tavro3;
using trtest::expect_dag_invariant;

namespace {

DAGQCircuit built(const std::vector<QGate>& gates) {
    DAGQCircuit dag;
    dag.append_gates(gates, false);
    dag.build();
    expect_dag_invariant(dag);
    return dag;
}

QGate one(GateType t, Qubit q) { return QGate(t, {q}, {}); }

using Ids = std::vector<std::size_t>;

}  // namespace

TEST(Collect2qBlocks, WorkedExamples) {
    struct Case {
        const char* name;
        std::vector<QGate> gates;
        std::vector<std::pair<Ids, Ids>> blocks;  // (pair, vertex ids)
    };
    const std::vector<Case> cases = {
        // H(0), CNOT, then the forward part in queue order.
        {"one block of five", {H(0), CNOT(0, 1), H(1), CNOT(0, 1), one(GateType::X, 0)},
         {{{0, 1}, {0, 1, 2, 3, 4}}}},
        // The second CNOT joins once both of its inputs are in the block.
        {"join after both inputs", {CNOT(0, 1), H(0), H(1), CNOT(0, 1)}, {{{0, 1}, {0, 1, 2, 3}}}},
        {"other pair opens its own block", {CNOT(0, 1), CNOT(1, 2)}, {{{0, 1}, {0}}, {{1, 2}, {1}}}},
        {"one-qubit gates only", {H(0), H(1), one(GateType::X, 0)}, {}},
        {"barrier never joins",
         {CNOT(0, 1), QGate(GateType::BARRIER, {0}, {}), CNOT(0, 1)}, {{{0, 1}, {0}}, {{0, 1}, {2}}}},
        {"projector never joins",
         {CNOT(0, 1), one(GateType::P0, 0), H(1), CNOT(0, 1)}, {{{0, 1}, {0, 2}}, {{0, 1}, {3}}}},
        {"seed order: controls first", {QGate(GateType::X, {3}, {5}, {})}, {{{5, 3}, {0}}}},
    };
    for (const Case& c : cases) {
        const DAGQCircuit dag = built(c.gates);
        const std::vector<Block2q> blocks = dag.collect_2q_blocks();
        ASSERT_EQ(blocks.size(), c.blocks.size()) << c.name;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].qubits, c.blocks[i].first) << c.name;
            EXPECT_EQ(blocks[i].vertex_ids, c.blocks[i].second) << c.name;
        }
    }
}

TEST(Collect2qBlocks, EveryGateOnAPairIsInOneBlockAtMost) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        const QProg p = trtest::random_program(rng, 5, 60);
        const DAGQCircuit dag = built(p.expanded_gates(false));
        std::vector<int> seen(dag.next_id, 0);
        for (const Block2q& b : dag.collect_2q_blocks())
            for (std::size_t id : b.vertex_ids) {
                ++seen[id];
                for (Qubit q : dag.vertex_index[id]->gate.qubits())
                    EXPECT_TRUE(q == b.qubits[0] || q == b.qubits[1]);
            }
        for (int s : seen) EXPECT_LE(s, 1);
    }
}

TEST(CollectRuns, ChainsOfChosenKinds) {
    const DAGQCircuit dag = built({H(0), H(0), one(GateType::X, 0), H(0)});
    EXPECT_EQ(dag.collect_runs({int(GateType::H)}), (std::vector<std::vector<int>>{{0, 1}, {3}}));

    // A chain follows single successors only, and stops at a barrier.
    const DAGQCircuit cnots = built({CNOT(0, 1), CNOT(0, 1), H(1), CNOT(0, 1),
                                     QGate(GateType::BARRIER, {0, 1}, {})});
    EXPECT_EQ(cnots.collect_runs({int(GateType::CNOT)}),
              (std::vector<std::vector<int>>{{0, 1}, {3}}));
}

// A gate that names one qubit twice (the factories make them) is a vertex
// with one wire: never its own neighbour, whether or not a gate came before
// it on that wire, and every walk over such a DAG returns, each vertex in one
// block at most. The walks run first, each in a child that a hang ends.
TEST(Collect2qBlocks, AGateNamingOneQubitTwiceIsNoNeighbourOfItself) {
    const std::vector<std::pair<const char*, std::vector<QGate>>> cases = {
        {"alone on its wire", {H(0), CNOT(1, 1), H(0)}},
        {"first on its wire", {CNOT(1, 1), H(1), CNOT(0, 1)}},
        {"after a gate on its wire", {H(1), CNOT(1, 1), CNOT(1, 1), H(1)}},
        {"control on its target, alone", {H(0), QGate(GateType::X, {1}, {1}, {})}},
        {"between two-qubit gates", {CNOT(0, 1), QGate(GateType::SWAP, {1, 1}, {}), CNOT(0, 1)}},
    };
    for (const auto& [name, gates] : cases) {
        SCOPED_TRACE(name);
        const DAGQCircuit dag = built(gates);
        support::in_forked_child([&] {
            std::vector<int> seen(dag.next_id, 0);
            for (const Block2q& b : dag.collect_2q_blocks())
                for (std::size_t id : b.vertex_ids) ++seen[id];
            for (int s : seen) EXPECT_LE(s, 1);
            dag.collect_runs({int(GateType::CNOT), int(GateType::H), int(GateType::SWAP)});
        });
    }
    // The walks end even on edges that name a vertex as its own neighbour.
    {
        SCOPED_TRACE("hand-made edge from a vertex to itself");
        DAGQCircuit dag = built({H(0), CNOT(1, 2), H(0)});
        DAGVertex& v = *dag.vertex_index[1];
        v.successors.push_back(&v);
        v.predecessors.push_back(&v);
        support::in_forked_child([&] {
            const std::vector<Block2q> blocks = dag.collect_2q_blocks();
            ASSERT_EQ(blocks.size(), 1u);
            EXPECT_EQ(blocks[0].vertex_ids, (Ids{1}));
        });
    }
    // Nor on edges added twice (add_edge makes no check): followed again,
    // each copy would double the walk at every vertex of a chain, and fill
    // the child's room (its address space capped where the build allows).
    {
        SCOPED_TRACE("every edge added twice");
        std::vector<QGate> gates(40, H(0));
        gates.push_back(CNOT(0, 1));
        gates.insert(gates.end(), 40, H(1));
        DAGQCircuit dag = built(gates);
        for (DAGVertex& v : dag.vertices) {
            const std::vector<DAGVertex*> before(v.predecessors.begin(), v.predecessors.end());
            for (DAGVertex* p : before) dag.add_edge(*p, v);
        }
        support::in_forked_child([&] {
            if (!support::kAddressSanitizer) ASSERT_TRUE(support::limit_room(std::uint64_t(256) << 20));
            const std::vector<Block2q> blocks = dag.collect_2q_blocks();
            ASSERT_EQ(blocks.size(), 1u);
            EXPECT_EQ(blocks[0].vertex_ids.size(), gates.size());
        });
    }
    for (const auto& [name, gates] : cases) {
        SCOPED_TRACE(name);
        const DAGQCircuit dag = built(gates);
        for (const DAGVertex& v : dag.vertices) {
            for (const DAGVertex* s : v.successors) EXPECT_NE(s, &v) << "vertex " << v.id;
            for (const DAGVertex* p : v.predecessors) EXPECT_NE(p, &v) << "vertex " << v.id;
        }
    }
}

// Ctrl-C during a block's walk ends the collection there, also where the
// walk is the collection's last work: each vertex the walk follows asks the
// check, as each seed does. The check stops at the ask of the walk's last
// vertex; without asks inside the walk the collection asks fewer times in
// all, and returns as if no stop had been said.
TEST(Collect2qBlocks, AStopSaidDuringAWalkEndsTheCollection) {
    using test_support::StopAtAsk;
    const std::vector<QGate> five_h(5, H(0));
    std::vector<QGate> leading = five_h, trailing = {CNOT(0, 1)};
    leading.push_back(CNOT(0, 1));
    trailing.insert(trailing.end(), five_h.begin(), five_h.end());
    const struct {
        const char* name;
        std::vector<QGate> gates;
        int stop_at;
    } cases[] = {
        // Asks 1-6 the seeds, 7-12 the backward walk, 13 the forward walk.
        {"backward walk", leading, 12},
        // Ask 1 the seed, 2 the backward walk, 3-8 the forward walk, 9-13 the seeds.
        {"forward walk", trailing, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DAGQCircuit dag = built(c.gates);
        StopAtAsk::arm(c.stop_at);
        bool cancelled = false;
        try {
            CancellationScope scope(&StopAtAsk::check);
            dag.collect_2q_blocks();
        } catch (const Cancelled&) {
            cancelled = true;
        }
        EXPECT_TRUE(cancelled) << "returned after " << StopAtAsk::asks << " asks";
        EXPECT_EQ(StopAtAsk::asks, c.stop_at);
    }
}
