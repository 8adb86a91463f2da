// The transpiler driver: argument checks, levels on random programs against
// the dense reference, the pass frame and the chip topology.
#include <gtest/gtest.h>

#include "Core/QuantumCircuit/KrausOp.h"
#include "Transpiler/Transpiler.h"
#include "TranspilerTestSupport.h"
#include "support/ExpectThrow.h"

using namespace Tavro3;
using ref::Mat;
using ref::Vec;

namespace {

// Checks the transpiler driver from outside. Random programs are transpiled at each optimization
// level and compared with the dense reference through the trtest helpers. Argument errors are
// matched to their exact messages, and the pass list, the parameter's chip topology and single
// passes are inspected directly. The local helpers pull the gates, and the (qubit, classical bit)
// pairs of measurements, out of a program's node list, so results can be compared one node kind at
// a time. transpiled varies only the level and leaves the topology, initial mapping and basic-gate
// arguments empty.
std::vector<QGate> gates_of(const QProg& p) {
    std::vector<QGate> out;
    for (const ProgNode& node : p.nodes()) {
        if (const auto* g = std::get_if<QGate>(&node)) out.push_back(*g);
    }
    return out;
}

// Measurements are kept in node order and gates are skipped, so one equality compares both the
// pairs and their sequence.
std::vector<std::pair<Qubit, std::uint64_t>> measurements_of(const QProg& p) {
    std::vector<std::pair<Qubit, std::uint64_t>> out;
    for (const ProgNode& node : p.nodes())
        if (const auto* m = std::get_if<QMeasure>(&node)) out.push_back({m->qubit(), m->cbit().index});
    return out;
}

QProg transpiled(const QProg& p, unsigned level) { return Transpiler().transpile(p, {}, {}, level, {}); }

}  // namespace

TEST(Transpiler, LevelTwoKeepsTheUnitaryAndReachesAFixpoint) {
    // The fixed seed makes every trial, and any failing trial number, reproducible.
    std::mt19937_64 rng(2024);
    for (int trial = 0; trial < 40; ++trial) {
        const std::uint64_t n = 2 + trial % 7;  // 2 .. 8 qubits
        // The gate count grows with the trial, from 10 at trial 0 to 10 + 3 * 39 = 127 at trial
        // 39.
        QProg p = trtest::random_program(rng, n, 10 + 3 * std::size_t(trial));
        // Each even qubit is measured into the mirrored bit; for n = 5 that is q0 to bit 4, q2 to
        // bit 2 and q4 to bit 0, all after the gates.
        for (std::uint64_t q = 0; q < n; q += 2) p.append(QMeasure(q, ClassicalBitRef(n - 1 - q)));
        // The reference operator comes from the untouched source program, so it does not depend on
        // any pass.
        const std::vector<QGate> source = p.expanded_gates(false);

        const QProg level2 = transpiled(p, 2);
        const QProg level0 = transpiled(p, 0);
        const std::vector<QGate> out = gates_of(level2);
        const Mat expected = trtest::gates_operator(n, source);
        // The level-2 gates must match the source operator by the phase_overlap measure, to within
        // 1e-9.
        EXPECT_NEAR(trtest::phase_overlap(expected, trtest::gates_operator(n, out)), 1.0, 1e-9)
            << "trial " << trial;
        // Level 2 may never use more two-qubit gates than level 0 does on the same program.
        EXPECT_LE(trtest::two_qubit_count(out), trtest::two_qubit_count(gates_of(level0)));
        // With no topology nothing is routed, so each measurement must keep its qubit, its bit and
        // its place in the order.
        EXPECT_EQ(measurements_of(level2), measurements_of(p));

        // Fixpoint: no block of the result holds two two-qubit gates.
        DAGQCircuit dag;
        dag.append_gates(out, false);
        // build must run after the gates are appended and before blocks are collected.
        dag.build();
        for (const Block2q& b : dag.collect_2q_blocks()) {
            std::size_t twos = 0;
            // A block holding two two-qubit gates would still be open to merging, so the level-2
            // result would not yet be a fixpoint.
            for (std::size_t id : b.vertex_ids) twos += dag.vertex_index[id]->gate.qubits_num() == 2;
            EXPECT_LT(twos, 2u) << "trial " << trial;
        }
    }
}

TEST(Transpiler, LevelsZeroAndOne) {
    std::mt19937_64 rng(77);
    for (int trial = 0; trial < 10; ++trial) {
        const std::uint64_t n = 3 + trial % 4;
        QProg p = trtest::random_program(rng, n, 40);
        // The back-to-back CNOT pair cancels, so level 1 always has at least one two-qubit gate to
        // remove and the strict check below holds even when the random part offers nothing.
        p.append(CNOT(0, 1));
        p.append(CNOT(0, 1));
        const std::vector<QGate> source = p.expanded_gates(false);

        const std::vector<QGate> zero = gates_of(transpiled(p, 0));
        // Level 0 must keep the gates one for one, in the same kinds, on the same qubits and in
        // the same order.
        ASSERT_EQ(zero.size(), source.size());
        for (std::size_t i = 0; i < zero.size(); ++i) {
            EXPECT_EQ(zero[i].gate_type(), source[i].gate_type());
            EXPECT_EQ(zero[i].qubits(), source[i].qubits());
        }
        const std::vector<QGate> one = gates_of(transpiled(p, 1));
        // After level 1 only two-qubit gates and U4 gates remain, so every run of one-qubit gates
        // has been fused into U4.
        for (const QGate& g : one) EXPECT_TRUE(g.qubits_num() == 2 || g.gate_type() == GateType::U4);
        EXPECT_LT(trtest::two_qubit_count(one), trtest::two_qubit_count(source));
        EXPECT_NEAR(trtest::phase_overlap(trtest::gates_operator(n, source), trtest::gates_operator(n, one)),
                    1.0, 1e-9);
    }
}

TEST(Transpiler, ResultKeepsSourceFlagsAndLeavesTheSourceAlone) {
    QProg p;
    p.append(CNOT(0, 1));
    p.append(CNOT(0, 1));
    QMeasure m(1, ClassicalBitRef(4));
    m.set_readout_matrix({{0.9, 0.1}, {0.2, 0.8}});
    p.append(m);
    p.set_run_per_shot(true);
    const QProg out = transpiled(p, 2);
    EXPECT_TRUE(out.run_per_shot());
    // The CNOT pair cancels, which leaves the measurement as the only node.
    ASSERT_EQ(out.nodes().size(), 1u);
    EXPECT_EQ(std::get<QMeasure>(out.nodes()[0]).readout_matrix(), m.readout_matrix());
    // The source still holds all three nodes, so transpile builds a new program and leaves its
    // input as it was.
    EXPECT_EQ(p.nodes().size(), 3u);

    // Two measurements into one bit keep their own readout matrices, in
    // order, also when routing moves the measured qubit.
    QMeasure second(0, ClassicalBitRef(4));
    second.set_readout_matrix({{0.7, 0.3}, {0.4, 0.6}});
    QMeasure first(0, ClassicalBitRef(4));
    first.set_readout_matrix({{0.95, 0.05}, {0.1, 0.9}});
    QProg twice;
    twice.append(H(0));
    twice.append(first);
    twice.append(CNOT(0, 2));
    twice.append(second);
    for (const auto& edges : {std::vector<std::vector<int>>{}, std::vector<std::vector<int>>{{0, 1}, {1, 2}}}) {
        std::vector<ReadoutMatrix> readouts;
        const QProg routed = Transpiler().transpile(twice, edges, {}, 0, {});
        for (const ProgNode& node : routed.nodes())
            if (const auto* m = std::get_if<QMeasure>(&node)) readouts.push_back(m->readout_matrix());
        // Both readout matrices must come back in program order, even though the two measurements
        // share qubit 0 and bit 4.
        EXPECT_EQ(readouts, (std::vector<ReadoutMatrix>{first.readout_matrix(), second.readout_matrix()}))
            << edges.size() << " edges";
    }

    // Empty programs and programs without two-qubit blocks pass through.
    EXPECT_TRUE(transpiled(QProg(), 2).nodes().empty());
}

TEST(Transpiler, ArgumentErrors) {
    QProg p;
    for (Qubit q = 0; q < 4; ++q) p.append(H(q));
    QProg wide;
    for (Qubit q = 0; q < 12; ++q) wide.append(H(q));
    // six lists six edges over qubits 0 to 6, and line lists three edges over qubits 0 to 3.
    const std::vector<std::vector<int>> six = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}};
    const std::vector<std::vector<int>> line = {{0, 1}, {1, 2}, {2, 3}};
    // Each case pairs a name, printed on failure, with a call that must throw and the exact text
    // it must throw.
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string text;
    };
    // The messages show several rules. Basic gate names are case sensitive. Lists are cut after
    // eight program qubits or four edges, with the full size given. A bad physical qubit is
    // reported before the negative logical qubit in the same mapping. 2047 is the highest label
    // accepted in edges, in any entry of an edge and in program or measured qubits.
    const std::vector<Case> cases = {
        {"lower-case rphi", [&] { Transpiler().transpile(p, {}, {}, 2, {"rphi"}); },
         "Transpiler: unsupported basic gate 'rphi'. basic_gates=[rphi], size=1."},
        {"known gates without a translation path",
         [&] { Transpiler().transpile(p, {}, {}, 2, {"RPhi", "CZ"}); },
         "EquivalenceLibrary: cannot convert source gate to target basic gates. source_gate=H, "
         "target_gates_size=6."},
        {"mapping size", [&] { Transpiler().transpile(p, line, {{0, 0}, {1, 1}, {2, 2}}, 2, {}); },
         "Transpiler.transpile: init_mapping size mismatch. init_mapping_size=3, prog_qubits=[0,1,2,3], size=4."},
        {"twelve qubits listed", [&] { Transpiler().transpile(wide, line, {{0, 0}}, 2, {}); },
         "Transpiler.transpile: init_mapping size mismatch. init_mapping_size=1, "
         "prog_qubits=[0,1,2,3,4,5,6,7,...], size=12."},
        {"physical qubit first",
         [&] { Transpiler().transpile(p, six, {{-1, 9}, {1, 9}, {2, 9}, {3, 9}}, 2, {}); },
         "Transpiler.transpile: physical qubit is not in chip topology. physical_qubit=9, "
         "topology_edges=[(0,1),(1,2),(2,3),(3,4),...], size=6."},
        {"negative logical", [&] { Transpiler().transpile(p, line, {{-1, 0}, {1, 1}, {2, 2}, {3, 3}}, 2, {}); },
         "Transpiler.transpile: logical qubit is not in program. logical_qubit=-1, prog_qubits=[0,1,2,3], size=4."},
        {"empty topology with a mapping",
         [&] { Transpiler().transpile(p, {}, {{0, 5}, {1, 5}, {2, 5}, {3, 5}}, 2, {}); },
         "Transpiler.transpile: physical qubit is not in chip topology. physical_qubit=5, topology_edges=[], size=0."},
        {"two logical on one physical",
         [&] { Transpiler().transpile(p, line, {{0, 2}, {1, 1}, {2, 0}, {3, 2}}, 2, {}); },
         "Transpiler.transpile: physical qubit is mapped twice. physical_qubit=2, logical_qubits=[0,3]."},
        {"short edge", [&] { Transpiler().transpile(p, {{0, 1}, {2}}, {}, 2, {}); },
         "Transpiler.transpile: invalid topology edge. edge=(2), topology_edges=[(0,1),(2)], size=2."},
        {"negative edge", [&] { Transpiler().transpile(p, {{0, -1}}, {}, 2, {}); },
         "Transpiler.transpile: invalid topology edge. edge=(0,-1), topology_edges=[(0,-1)], size=1."},
        // Labels beyond the limit are refused before any table is sized by them.
        {"edge to qubit 30000", [&] { Transpiler().transpile(p, {{0, 1}, {1, 30000}}, {}, 2, {}); },
         "Transpiler.transpile: topology qubit beyond the label limit. qubit=30000, limit=2047."},
        {"edge to qubit 2^30", [&] { Transpiler().transpile(p, {{0, 1 << 30}}, {}, 2, {}); },
         "Transpiler.transpile: topology qubit beyond the label limit. qubit=1073741824, limit=2047."},
        {"third edge entry", [&] { Transpiler().transpile(p, {{0, 1, 2048}}, {}, 2, {}); },
         "Transpiler.transpile: topology qubit beyond the label limit. qubit=2048, limit=2047."},
        {"program qubit 10^9", [&] { Transpiler().transpile(QProg().append(H(1000000000)), {}, {}, 2, {}); },
         "Transpiler.transpile: program qubit beyond the label limit. qubit=1000000000, limit=2047."},
        {"measured qubit 2048",
         [&] { Transpiler().transpile(QProg(p).append(QMeasure(2048, ClassicalBitRef(0))), line, {}, 2, {}); },
         "Transpiler.transpile: program qubit beyond the label limit. qubit=2048, limit=2047."},
        {"invalid level", [&] { Transpiler().transpile(p, {}, {}, 3, {}); },
         "optimization_level only supports 0,1,2"},
    };
    // Each call must fail with exactly the expected text, as runtime_error_text reports it.
    for (const Case& c : cases) EXPECT_EQ(runtime_error_text(c.call), c.text) << c.name;

    // The largest label is taken, in the program and in the edges.
    QProg top = QProg().append(CNOT(2047, 0));
    // Label 2047 sits exactly at the limit, so it is accepted both in the program and in the
    // edges.
    EXPECT_EQ(runtime_error_text([&] { Transpiler().transpile(top, {}, {}, 2, {}); }), "<no error>");
    EXPECT_EQ(runtime_error_text([&] { Transpiler().transpile(top, {{0, 2047}, {2047, 5}}, {}, 1, {}); }),
              "<no error>");

    QProg kraus(p);
    // The Kraus operator is the fifth node, at zero-based position 4 after the four H gates, and
    // converting the program to a DAG refuses it.
    kraus.append(KrausOp({0}, {{1, 0, 0, 1}}));
    EXPECT_EQ(runtime_error_text([&] { Transpiler().transpile(kraus, {}, {}, 2, {}); }),
              "DAGQCircuit.from_qprog: unsupported node in program. node=Kraus, position=4.");
}

TEST(Transpiler, RunListAndPassFrame) {
    Transpiler t;
    const auto& list = t.run_list();
    // The list runs initialization, pre-optimization, layout, routing and post-optimization, in
    // that order.
    ASSERT_EQ(list.size(), 5u);
    const auto* init = dynamic_cast<const InitPass*>(list.front());
    ASSERT_TRUE(init);
    EXPECT_EQ(init->name, "default");
    const auto* first = dynamic_cast<const OptimizationPass*>(list[1]);
    const auto* last = dynamic_cast<const OptimizationPass*>(list.back());
    ASSERT_TRUE(first && last);
    EXPECT_TRUE(first->is_pre);
    EXPECT_EQ(last->name, "post");
    EXPECT_NE(dynamic_cast<const LayoutPass*>(list[2]), nullptr);
    EXPECT_NE(dynamic_cast<const RoutingPass*>(list[3]), nullptr);

    // With an empty edge list the parameter's topology has no distances, adjacency or path.
    const TranspilationParameter param({}, "default", "default", "decay", "default", "default", "default", 2, {},
                                       FidelityData());
    EXPECT_TRUE(param.chip_topology.distances.empty());
    EXPECT_TRUE(param.chip_topology.adjacency.empty());
    EXPECT_TRUE(param.chip_topology.topology_path.empty());

    DAGQCircuit dag;
    dag.append_gates({H(0), CNOT(0, 1)}, false);
    dag.build();
    // Scheduling, topology-free routing and layout must each leave the two-vertex DAG at two
    // vertices.
    SchedulingPass("default", 1).run(dag, param);
    EXPECT_EQ(dag.vertices.size(), 2u);
    RoutingPass routing("default", 1);
    // no_topology is set on the pass object itself, so the later routing call skips chip placement
    // even though the parameter is passed in.
    routing.no_topology = true;
    routing.run(dag, param);
    EXPECT_EQ(dag.vertices.size(), 2u);
    LayoutPass("default", 1).run(dag, param);
    EXPECT_EQ(dag.vertices.size(), 2u);
    EXPECT_EQ(runtime_error_text([&] { routing.operate(QCircuit(), param); }),
              "RoutingPass::operate(const QCircuit& circuit, const TranspilationParameter& param): this function "
              "is deprecated");
    QCircuit c;
    c.append(H(0));
    c.append(QGate(GateType::BARRIER, {0}, {}));
    // The barrier does not become a vertex, so two appended gates yield one.
    EXPECT_EQ(LayoutPass("default", 1).operate(c, param).vertices.size(), 1u);
}

TEST(ChipTopology, DistancesNeighboursAndLargestComponent) {
    // Each topology is built through a full TranspilationParameter, so the parameter's own
    // completion of the tables is what gets tested.
    const auto completed = [](const std::vector<std::vector<int>>& edges) {
        return TranspilationParameter(edges, "default", "default", "default", "default", "default", "default", 2,
                                      {}, FidelityData())
            .chip_topology;
    };
    // The edges form two components, {0,1,2} and {3,4}. Pairs in different components hold
    // kNoPath, and the path covers the larger component.
    const ChipTopology a = completed({{0, 1}, {1, 2}, {3, 4}});
    EXPECT_EQ(a.distances[0][2], 2);
    EXPECT_EQ(a.distances[0][3], ChipTopology::kNoPath);
    EXPECT_EQ(a.distances[4][4], 0);
    EXPECT_EQ(a.topology_path, (std::vector<std::int64_t>{0, 1, 2}));

    // Labels 0 and 1 appear in no edge, yet adjacency is sized up to the highest label, 4, and
    // stays empty for them.
    const ChipTopology b = completed({{2, 3}, {3, 4}});
    EXPECT_EQ(b.adjacency.size(), 5u);
    EXPECT_EQ(b.distances[0][1], ChipTopology::kNoPath);
    EXPECT_EQ(b.topology_path, (std::vector<std::int64_t>{2, 3, 4}));

    // For two components of equal size, the path is the one holding label 0, not the one listed
    // first.
    EXPECT_EQ(completed({{3, 4}, {0, 1}}).topology_path, (std::vector<std::int64_t>{0, 1}));

    // A repeated edge is listed twice in adjacency but still gives distance 1, and the third entry
    // 7 of {1, 2, 7} does not become a physical qubit.
    const ChipTopology twice = completed({{0, 1}, {0, 1}, {1, 2, 7}});
    EXPECT_EQ(twice.adjacency[0], (std::vector<std::int32_t>{1, 1}));
    EXPECT_EQ(twice.distances[0][1], 1);
    EXPECT_EQ(twice.physical_qubits, (std::set<std::int32_t>{0, 1, 2}));

    // Depth-first order follows the neighbour lists.
    EXPECT_EQ(completed({{0, 3}, {0, 1}, {3, 2}}).topology_path, (std::vector<std::int64_t>{0, 3, 2, 1}));

    // The ChipTopology constructor checks edges and labels by itself, with the same rules and
    // messages as the driver apart from the prefix.
    EXPECT_EQ(runtime_error_text([] { ChipTopology(std::vector<std::vector<int>>{{1}}); }),
              "ChipTopology: invalid topology edge. edge=(1), topology_edges=[(1)], size=1.");
    EXPECT_EQ(runtime_error_text([] { ChipTopology(std::vector<std::vector<int>>{{1, 5000}}); }),
              "ChipTopology: topology qubit beyond the label limit. qubit=5000, limit=2047.");
}
