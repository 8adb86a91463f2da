// Layout and routing on chip topologies: every routed two-qubit gate sits on an
// edge, and the routed operator equals the original one up to the initial and
// final layouts (dense products over all physical qubits).
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Transpiler/FidelityLayoutSearch.h"
#include "Transpiler/LayoutPass.h"
#include "Transpiler/RoutingPass.h"
#include "Transpiler/TranspilationParameter.h"
#include "Variational/VariationalGateFactories.h"
#include "transpiler/TranspilerTestSupport.h"

namespace {

using namespace Tavro3;
using Edges = std::vector<std::vector<int>>;

// Only the edge list, the layout and routing method names and the fidelity data vary between
// tests; every other slot keeps the values passed here.
TranspilationParameter chip(const Edges& edges, const std::string& routing = "default",
                            const std::string& layout = "default", const FidelityData& data = FidelityData()) {
    return TranspilationParameter(edges, "default", layout, routing, "default", "default", "default", 2, {}, data);
}

Edges line(int n) { return trtest::line_edges(n); }

// Closes the line into a cycle by adding an edge from the last qubit back to qubit 0, so ring(6)
// gains the edge {5, 0}.
Edges ring(int n) {
    Edges e = line(n);
    e.push_back({n - 1, 0});
    return e;
}

Edges grid(int rows, int cols) { return trtest::grid_edges(rows, cols); }

// Gates on one qubit, or on three or more, pass; a two-qubit gate passes only when its qubits are
// at distance 1 on the chip. The at() lookups throw if a qubit is not in the topology.
bool on_edge(const ChipTopology& topo, const QGate& g) {
    const QubitVector qs = g.qubits();
    if (qs.size() != 2) return true;
    return topo.distances.at(qs[0]).at(qs[1]) == 1;
}

// Permutation that takes a logical basis state to the physical one.
ref::Mat layout_permutation(std::size_t n, const std::unordered_map<int, int>& layout) {
    // Entry order[logical] holds the physical qubit, and the bit permutation is built from that
    // list.
    ref::Qubits order(n);
    for (const auto& [logical, physical] : layout) order.at(std::size_t(logical)) = std::uint64_t(physical);
    return ref::bit_permutation(n, order);
}

// The initial layout of a routed gate list: the final one with every SWAP undone.
std::unordered_map<int, int> initial_layout(const std::vector<QGate>& routed, std::unordered_map<int, int> layout) {
    // The inverse map, physical to logical, is kept beside the layout so that each SWAP can
    // exchange the two logical occupants in both maps at once.
    std::unordered_map<int, int> occupant;
    for (const auto& [l, p] : layout) occupant[p] = l;
    // The gates are walked from the last back to the first, since the final layout already holds
    // every SWAP. For final layout {0->1, 1->0} and a single SWAP(1, 0), occupants 0 and 1 trade
    // places and the layout goes back to {0->0, 1->1}.
    for (auto it = routed.rbegin(); it != routed.rend(); ++it) {
        if (it->gate_type() != GateType::SWAP) continue;
        const QubitVector qs = it->qubits();
        const int a = int(qs[0]), b = int(qs[1]);
        const int la = occupant[a], lb = occupant[b];
        occupant[a] = lb;
        occupant[b] = la;
        layout[lb] = a;
        layout[la] = b;
    }
    return layout;
}

void expect_routed_equivalent(const std::vector<QGate>& original, const DAGQCircuit& dag,
                              const TranspilationParameter& param, std::size_t n, const std::string& where) {
    const std::vector<QGate> routed = dag.gates();
    for (const QGate& g : routed) EXPECT_TRUE(on_edge(param.chip_topology, g)) << where << " " << g.name();
    ASSERT_EQ(dag.layout.size(), n) << where;
    const auto start = initial_layout(routed, dag.layout);
    const ref::Mat u = trtest::gates_operator(n, original);
    const ref::Mat r = trtest::gates_operator(n, routed);
    // The routed operator should first take the starting physical placement back to logical order,
    // then apply the original operator, then place the result by the final layout. phase_overlap
    // of that product with the routed operator must be 1 within 1e-9.
    const ref::Mat expected = layout_permutation(n, dag.layout) * u * layout_permutation(n, start).adjoint();
    EXPECT_NEAR(trtest::phase_overlap(expected, r), 1.0, 1e-9) << where;
}

// Random gates without SWAP: the test recovers the initial layout by undoing
// the SWAP gates that routing inserted.
std::vector<QGate> random_gates(std::mt19937_64& rng, std::uint64_t n, std::size_t count) {
    // SWAPs drawn by the random helper are dropped and redrawn until count gates remain. An
    // original SWAP would otherwise be undone by initial_layout as if routing had inserted it.
    std::vector<QGate> gates;
    while (gates.size() < count) {
        QGate g = trtest::random_gate(rng, n);
        if (g.gate_type() != GateType::SWAP) gates.push_back(g);
    }
    return gates;
}

DAGQCircuit dag_of(const std::vector<QGate>& gates) {
    DAGQCircuit dag;
    for (const QGate& g : gates) dag.append_gate(g);
    return dag;
}

TEST(Routing, RandomCircuitsOnLinesRingsAndGridsForEveryHeuristic) {
    std::mt19937_64 rng(5);
    const std::vector<std::pair<std::string, Edges>> chips = {
        {"line5", line(5)}, {"ring6", ring(6)}, {"grid2x4", grid(2, 4)}, {"line8", line(8)}};
    for (const auto& [name, edges] : chips) {
        // The physical qubit count is one more than the largest index on any edge; ring(6)
        // contains {5, 0}, so it counts at least 6. The random gates use all of those qubits, so
        // the layout-size check in expect_routed_equivalent applies.
        int physical = 0;
        for (const auto& e : edges) physical = std::max({physical, e[0] + 1, e[1] + 1});
        for (const std::string method : {"default", "lookahead", "decay"}) {
            for (int trial = 0; trial < 3; ++trial) {
                const auto gates = random_gates(rng, std::uint64_t(physical), 25);
                const auto param = chip(edges, method);
                // Each circuit is routed twice: once after LayoutPass has chosen a placement, and
                // once starting from the DAG's empty layout.
                for (bool with_layout : {false, true}) {
                    DAGQCircuit dag = dag_of(gates);
                    if (with_layout) LayoutPass("layout", 1).run(dag, param);
                    RoutingPass routing("routing", 1);
                    routing.run(dag, param);
                    expect_routed_equivalent(gates, dag, param, std::size_t(physical),
                                             name + " " + method + (with_layout ? " laid out" : " raced"));
                }
            }
        }
    }
}

TEST(Routing, SweepReleaseValveTrace) {
    // Line 0-1-2-3, CNOT(0, 1), layout 0->0, 1->3: two fruitless SWAPs are
    // undone, then the path 3, 2, 1, 0 is walked.
    const auto param = chip(line(4));
    RoutingPass pass("routing", 1);
    const std::vector<QGate> gates = {CNOT(0, 1)};
    const GateQubitLists qubits = {{0, 1}};
    // Tracing the expected gates: SWAP(3, 2) moves logical 1 to physical 2, and SWAP(2, 1) moves
    // it to 1. SWAP(0, 1) then gives 0->1 and 1->0, so the CNOT lands on (1, 0). The final layout
    // also gains entries for the unused physical qubits 2 and 3.
    std::unordered_map<int, int> layout = {{0, 0}, {1, 3}};
    std::atomic<bool> stop{false};
    DAGQCircuit out;
    pass.sweep(out, gates, qubits, {0, 1}, {2, 3}, build_partner_lists({{0, 1, 0}}), {}, param.chip_topology, layout,
               stop, "default", false);
    const std::vector<QGate> routed = out.gates();
    ASSERT_EQ(routed.size(), 4u);
    const std::vector<QubitVector> expected = {{3, 2}, {2, 1}, {0, 1}, {1, 0}};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(routed[i].qubits(), expected[i]) << i;
    EXPECT_EQ(routed[3].gate_type(), GateType::CNOT);
    EXPECT_EQ(layout, (std::unordered_map<int, int>{{0, 1}, {1, 0}, {2, 2}, {3, 3}}));
}

TEST(Routing, StopFlagAndLayoutOnly) {
    const auto param = chip(line(4));
    RoutingPass pass("routing", 1);
    const std::vector<QGate> gates = {CNOT(0, 1)};
    std::unordered_map<int, int> layout = {{0, 0}, {1, 3}};
    // A stop flag that is already set makes the sweep return at once: no gates are emitted and the
    // layout is left untouched.
    std::atomic<bool> stop{true};
    DAGQCircuit out;
    pass.sweep(out, gates, {{0, 1}}, {0, 1}, {2, 3}, build_partner_lists({{0, 1, 0}}), {}, param.chip_topology,
               layout, stop, "default", false);
    EXPECT_TRUE(out.gates().empty());
    EXPECT_EQ(layout, (std::unordered_map<int, int>{{0, 0}, {1, 3}}));
    stop = false;
    // With the last argument true, the sweep emits no gates but still moves the layout. On a line,
    // a difference of 1 between the two physical qubits means logical 0 and 1 are now neighbours.
    pass.sweep(out, gates, {{0, 1}}, {0, 1}, {2, 3}, build_partner_lists({{0, 1, 0}}), {}, param.chip_topology,
               layout, stop, "lookahead", true);
    EXPECT_TRUE(out.gates().empty());
    EXPECT_EQ(std::abs(layout.at(0) - layout.at(1)), 1);
}

TEST(Routing, RemapOnlyAndNoTopology) {
    const auto param = chip(line(4));
    DAGQCircuit dag = dag_of({CNOT(0, 1), H(2), QGate(GateType::BARRIER, {0, 1, 2}, {})});
    // With the layout marked complete, routing only remaps the qubits. CNOT(0, 1) becomes (2, 1),
    // and logical 2, which is absent from the layout, is placed on physical 3.
    dag.layout = {{0, 2}, {1, 1}};
    dag.layout_complete = true;
    RoutingPass pass("routing", 1);
    pass.run(dag, param);
    const auto gates = dag.gates();
    ASSERT_EQ(gates.size(), 3u);
    EXPECT_EQ(gates[0].qubits(), (QubitVector{2, 1}));
    EXPECT_EQ(gates[1].qubits(), (QubitVector{3}));  // the last free physical qubit
    EXPECT_EQ(gates[2].qubits().size(), 3u);

    DAGQCircuit untouched = dag_of({CNOT(0, 3)});
    // Once no_topology is set, the gates keep their logical qubits, even though 0 and 3 are not
    // adjacent on line(4).
    pass.no_topology = true;
    pass.run(untouched, param);
    EXPECT_EQ(untouched.gates()[0].qubits(), (QubitVector{0, 3}));
}

TEST(Routing, ErrorsAreRaisedOnTheCallingThread) {
    RoutingPass pass("routing", 1);
    // The lambda returns the text of the runtime_error that run throws, or "no exception". This
    // lets each case compare the exact message raised on this thread.
    auto message = [&](const std::vector<QGate>& gates, const Edges& edges,
                       const std::unordered_map<int, int>& layout = {}) {
        DAGQCircuit dag = dag_of(gates);
        dag.layout = layout;
        try {
            pass.run(dag, chip(edges));
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message({H(0), H(1), H(2), H(3)}, line(3)),
              "RoutingPass: circuit uses more qubits than topology path supports. circuit_qubits_size=4, "
              "topology_path_size=3.");
    // The lists are walked forward gate k, then reversed gate k: whichever
    // direction meets the wide gate first reports it.
    EXPECT_EQ(message({QGate(GateType::TOFFOLI, {0, 1, 2}, {}), H(0), H(1)}, line(4)),
              "RoutingPass: unsupported gate arity. gate_index=0, qubits_num=3; supported arity is 1 or 2.");
    // The TOFFOLI is the last gate here, so the reverse walk meets it first, at index 0 of its own
    // order.
    EXPECT_EQ(message({H(0), H(1), QGate(GateType::TOFFOLI, {0, 1, 2}, {})}, line(4)),
              "RoutingPass: unsupported gate arity in reverse pass. gate_index=0, qubits_num=3; supported arity "
              "is 1 or 2.");
    // Two components: a pair split over them can never meet.
    const std::string split = message({CNOT(0, 1)}, {{0, 2}, {1, 3}}, {{0, 0}, {1, 1}});
    EXPECT_NE(split.find("cannot be routed"), std::string::npos) << split;
    EXPECT_NE(split.find("CNOT"), std::string::npos) << split;
}

TEST(Routing, ChainOnTheTopologyNeedsNoSwap) {
    // Five CNOTs chain six qubits into a path, which fits inside a 3x3 grid. After LayoutPass has
    // embedded the path, every CNOT is already on an edge.
    const auto param = chip(grid(3, 3));
    std::vector<QGate> chain;
    for (Qubit q = 0; q + 1 < 6; ++q) chain.push_back(CNOT(q, q + 1));
    for (int i = 0; i < 5; ++i) {
        DAGQCircuit dag = dag_of(chain);
        LayoutPass("layout", 1).run(dag, param);
        RoutingPass("routing", 1).run(dag, param);
        for (const QGate& g : dag.gates()) EXPECT_NE(g.gate_type(), GateType::SWAP);
    }
}

TEST(Routing, ManyRacingTrialsStayValid) {
    std::mt19937_64 rng(9);
    // No LayoutPass runs here, and every case uses the decay heuristic, on 40 random circuits for
    // a 2x3 grid.
    const auto param = chip(grid(2, 3), "decay");
    for (int i = 0; i < 40; ++i) {
        const auto gates = random_gates(rng, 6, 30);
        DAGQCircuit dag = dag_of(gates);
        RoutingPass("routing", 1).run(dag, param);
        expect_routed_equivalent(gates, dag, param, 6, "race " + std::to_string(i));
    }
}

// SWAP counts of one sweep from the identity layout (no random choice is
// involved), measured once per circuit, chip and heuristic; the bounds leave a
// little headroom. A weaker heuristic (the worst-scoring SWAP, or a distance
// change counted with the wrong sign) exceeds them. The measured counts are
// noted per case in the order default, lookahead, decay.
std::vector<QGate> qft_gates(int n) {
    std::vector<QGate> gates;
    // For n qubits this gives n H gates and n(n-1)/2 CP gates with angle pi/2^(j-i). For n = 8
    // that is 8 + 28 = 36 gates, and the first CP(1, 0) has angle pi/2.
    for (int i = 0; i < n; ++i) {
        gates.push_back(H(Qubit(i)));
        for (int j = i + 1; j < n; ++j)
            gates.push_back(QGate(GateType::CP, {Qubit(j), Qubit(i)}, {3.141592653589793 / double(1 << (j - i))}));
    }
    return gates;
}

std::vector<QGate> layered_random_gates(int n, int depth, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<QGate> gates;
    std::vector<Qubit> order(static_cast<std::size_t>(n));
    // Each layer gives every qubit an RY with angle 0.1*(q + layer), then pairs the shuffled
    // qubits into floor(n/2) CNOTs. With n = 16 and depth 20 that is 320 RY and 160 CNOT gates.
    // Seed 11 makes both random16 cases route the same circuit.
    for (int layer = 0; layer < depth; ++layer) {
        for (int q = 0; q < n; ++q) order[std::size_t(q)] = Qubit(q);
        std::shuffle(order.begin(), order.end(), rng);
        for (int q = 0; q < n; ++q) gates.push_back(RY(Qubit(q), 0.1 * double(q + layer)));
        for (int k = 0; k + 1 < n; k += 2) gates.push_back(CNOT(order[std::size_t(k)], order[std::size_t(k) + 1]));
    }
    return gates;
}

TEST(Routing, SwapCountsStayWithinMeasuredBounds) {
    struct Case {
        const char* name;
        std::vector<QGate> gates;
        Edges edges;
        int qubits;
        std::map<std::string, std::size_t> bound;  // per heuristic
    };
    // Each bound sits about 10 percent above its measured count; for example, 24 SWAPs give a
    // bound of 27 for qft8 with default.
    const std::vector<Case> cases = {
        // measured: 24, 34, 46
        {"qft8 line", qft_gates(8), line(8), 8, {{"default", 27}, {"lookahead", 38}, {"decay", 51}}},
        // measured: 117, 104, 99
        {"qft16 grid", qft_gates(16), grid(4, 4), 16, {{"default", 130}, {"lookahead", 115}, {"decay", 110}}},
        // measured: 177, 144, 148
        {"random16 grid", layered_random_gates(16, 20, 11), grid(4, 4), 16,
         {{"default", 195}, {"lookahead", 160}, {"decay", 165}}},
        // measured: 583, 508, 542
        {"random16 line", layered_random_gates(16, 20, 11), line(16), 16,
         {{"default", 640}, {"lookahead", 560}, {"decay", 600}}},
    };
    for (const Case& c : cases) {
        // std::map walks the heuristics in key order (decay, default, lookahead), not in the order
        // the comments list them.
        for (const auto& [method, bound] : c.bound) {
            const auto param = chip(c.edges, method);
            DAGQCircuit dag = dag_of(c.gates);
            // Every logical qubit starts on the physical qubit of the same number, so the SWAP
            // counts do not depend on any layout search.
            for (int q = 0; q < c.qubits; ++q) dag.layout[q] = q;
            RoutingPass("routing", 1).run(dag, param);
            const std::vector<QGate> routed = dag.gates();
            const auto swaps = std::size_t(std::count_if(routed.begin(), routed.end(), [](const QGate& g) {
                return g.gate_type() == GateType::SWAP;
            }));
            EXPECT_LE(swaps, bound) << c.name << " " << method;
            for (const QGate& g : routed) EXPECT_TRUE(on_edge(param.chip_topology, g)) << c.name << " " << method;
        }
    }
}

TEST(Layout, DefaultLayoutEmbedsChainsAndGivesUpOnTriangles) {
    const auto param = chip(line(4));
    DAGQCircuit dag = dag_of({CNOT(0, 1), CNOT(1, 2)});
    LayoutPass pass("layout", 1);
    pass.run(dag, param);
    // The chain 0-1-2 embeds into line(4) on the identity placement, and the layout is marked
    // complete.
    EXPECT_EQ(dag.layout, (std::unordered_map<int, int>{{0, 0}, {1, 1}, {2, 2}}));
    EXPECT_TRUE(dag.layout_complete);

    DAGQCircuit with_h = dag_of({CNOT(0, 1), CNOT(1, 2), H(3)});
    pass.run(with_h, param);
    // Adding an isolated H(3) leaves the layout empty and not complete.
    EXPECT_TRUE(with_h.layout.empty());
    EXPECT_FALSE(with_h.layout_complete);

    DAGQCircuit triangle = dag_of({CNOT(0, 1), CNOT(1, 2), CNOT(2, 0)});
    // A triangle of interactions cannot embed into the path 0-1-2, so no layout is produced.
    pass.run(triangle, chip({{0, 1}, {1, 2}}));
    EXPECT_TRUE(triangle.layout.empty());

    DAGQCircuit kept = dag_of({CNOT(0, 1)});
    kept.layout = {{0, 3}, {1, 2}};
    // With the fidelity layout method, a layout the DAG already holds is kept as it is.
    pass.run(kept, chip(line(4), "default", "fidelity"));
    EXPECT_EQ(kept.layout, (std::unordered_map<int, int>{{0, 3}, {1, 2}}));
}

TEST(Layout, FidelityLayoutPrefersTheBestPair) {
    FidelityData data;
    data.pair_errors = {{{0, 1}, 0.05}, {{1, 2}, 0.001}, {{2, 3}, 0.02}};
    data.gate_errors = {{0, 0.01}, {1, 0.001}, {2, 0.001}, {3, 0.01}};
    const auto param = chip(line(4), "default", "fidelity", data);
    DAGQCircuit dag = dag_of({H(0), CNOT(0, 1), CNOT(0, 1)});
    LayoutPass("layout", 1).run(dag, param);
    // Pair (1, 2) has the smallest pair error, 0.001, and both of its qubits have gate error
    // 0.001. Logical 0 and 1 must land there in either order. Two logical qubits on four physical
    // ones leave the layout incomplete.
    ASSERT_EQ(dag.layout.size(), 2u);
    const int a = dag.layout.at(0), b = dag.layout.at(1);
    EXPECT_EQ(std::min(a, b), 1);
    EXPECT_EQ(std::max(a, b), 2);
    EXPECT_FALSE(dag.layout_complete);

    // A pair is found whichever way round it is asked for; only a pair
    // without data takes the mean of all pairs.
    const FidelityLayoutSearch search(param);
    // The three known pair errors sum to 0.071, so the mean is about 0.02367.
    const double mean = (0.05 + 0.001 + 0.02) / 3;
    const struct {
        int a, b;
        double error;
    } pairs[] = {{1, 2, 0.001}, {2, 1, 0.001}, {3, 2, 0.02}, {1, 0, 0.05}, {0, 3, mean}, {3, 0, mean}};
    for (const auto& p : pairs) EXPECT_DOUBLE_EQ(search.pair_error(p.a, p.b), p.error) << p.a << "," << p.b;
}

TEST(Embedding, EmptyGraphAndImpossibleDegrees) {
    ChipTopology topo(line(4));
    // The topology is prepared with distances, adjacency and its largest component before any
    // embedding is searched.
    topo.compute_distances();
    topo.build_adjacency();
    topo.largest_component();
    InteractionGraph empty(3);
    const auto none = topo.find_embedding(empty);
    // An interaction graph with three vertices and no edges yields an engaged but empty embedding,
    // not a failure.
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    InteractionGraph star(4);
    for (int leaf : {1, 2, 3}) {
        star[0].insert(leaf);
        star[std::size_t(leaf)].insert(0);
    }
    // The star's centre needs three neighbours, but no qubit on a line has more than two, so no
    // embedding exists.
    EXPECT_FALSE(topo.find_embedding(star).has_value());
}

}  // namespace
