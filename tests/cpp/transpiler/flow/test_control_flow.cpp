// Programs with conditional and loop parts: the exact distribution of their
// classical bits over every branch outcome is the same before and after
// transpiling, with and without a chip and a basic gate set; the bodies are
// transpiled too and every two-qubit gate of the result sits on an edge.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "Core/QuantumCircuit/KrausOp.h"
#include "Transpiler/LayoutRestore.h"
#include "Transpiler/TranspilationParameter.h"
#include "Transpiler/Transpiler.h"
#include "Variational/VariationalGateFactories.h"
#include "support/ExpectThrow.h"
#include "transpiler/TranspilerTestSupport.h"
#include "transpiler/flow/OutcomeDistribution.h"

namespace {

using namespace Tavro3;
using Edges = std::vector<std::vector<int>>;

constexpr std::uint64_t kQubits = 5;
const std::vector<std::uint64_t> kBits = {0, 1, 2, 3, 4};

QProg random_stretch(std::mt19937_64& rng, std::size_t gates) {
    return trtest::random_program(rng, kQubits, gates);
}

QProg measure_all(QProg p) {
    for (std::uint64_t q = 0; q < kQubits; ++q) p.append(QMeasure(q, ClassicalBitRef(q)));
    return p;
}

// Gates, a coin on bit 0, a conditional on it with an else branch that holds
// its own measurement and a nested loop, more gates, then every qubit read.
QProg branching_program(std::mt19937_64& rng) {
    QProg p = random_stretch(rng, 12);
    p.append(QMeasure(0, ClassicalBitRef(0)));
    QProg otherwise = random_stretch(rng, 8);
    otherwise.append(QMeasure(2, ClassicalBitRef(2)));
    QProg retry = random_stretch(rng, 6);
    retry.append(QMeasure(2, ClassicalBitRef(2)));
    otherwise.append(QProg::make_loop({2}, retry));
    p.append(QProg::make_conditional({{{0}, false}, {{}, true}}, {random_stretch(rng, 10), otherwise}));
    p.append(random_stretch(rng, 8));
    return measure_all(p);
}

// A loop that runs while qubit 1 reads 1, its body a random stretch; then a
// conditional on two bits.
QProg looping_program(std::mt19937_64& rng) {
    QProg p = random_stretch(rng, 6);
    p.append(X(1));
    p.append(QMeasure(1, ClassicalBitRef(1)));
    QProg body = random_stretch(rng, 10);
    body.append(QMeasure(1, ClassicalBitRef(1)));
    body.append(QMeasure(3, ClassicalBitRef(3)));
    p.append(QProg::make_loop({1}, body));
    p.append(QProg::make_conditional({{{3, 1}, false}}, {random_stretch(rng, 8)}));
    return measure_all(p);
}

// The branching program inside a plain child program, between gates of the
// parent: its conditional is found there too.
QProg nested_in_plain_child(std::mt19937_64& rng) {
    QProg p = random_stretch(rng, 4);
    p.append(branching_program(rng));
    p.append(random_stretch(rng, 4));
    return measure_all(p);
}

// A conditional root: the bits read 0 at the start, so the else branch runs.
QProg conditional_root(std::mt19937_64& rng) {
    return QProg::make_conditional({{{0}, false}, {{}, true}},
                                   {measure_all(random_stretch(rng, 10)), measure_all(random_stretch(rng, 14))});
}

Edges line(int n) { return trtest::line_edges(n); }
Edges grid(int rows, int cols) { return trtest::grid_edges(rows, cols); }

std::size_t width(QProg p) {
    const QubitVector qs = p.qubits();
    return qs.empty() ? 1 : std::size_t(*std::max_element(qs.begin(), qs.end())) + 1;
}

flowtest::Distribution outcomes(const QProg& p) {
    return flowtest::OutcomeWalker(12).distribution(p, width(p), kBits);
}

// Every gate of every branch and body: on an edge of the chip, and of a basic
// kind when a basic gate set is given.
void expect_chip_gates(const QProg& p, const ChipTopology& chip, const std::set<GateType>& basic,
                       const std::string& where) {
    for (const QGate& g : p.expanded_gates(false)) {
        const QubitVector qs = g.qubits();
        if (qs.size() == 2 && !chip.distances.empty())
            EXPECT_EQ(chip.distances.at(qs[0]).at(qs[1]), 1) << where << " " << g.name();
        EXPECT_LE(qs.size(), 2u) << where;
        if (!basic.empty()) EXPECT_TRUE(basic.count(g.gate_type())) << where << " " << g.name();
    }
}

struct ChipSetup {
    const char* name;
    Edges edges;
    std::unordered_map<int, int> mapping;
    unsigned level;
    std::vector<std::string> basic;
    std::set<GateType> basic_types;
};

}  // namespace

TEST(ControlFlowTranspile, BranchOutcomesKeepTheirProbabilities) {
    const std::vector<ChipSetup> setups = {
        {"no chip, level 0", {}, {}, 0, {}, {}},
        {"no chip, level 1", {}, {}, 1, {}, {}},
        {"no chip, level 2, CNOT+U3", {}, {}, 2, {"CNOT", "U3"}, {GateType::CNOT, GateType::U3}},
        {"line of 5, level 1", line(5), {}, 1, {}, {}},
        {"grid 3x3, level 2, CNOT+U3", grid(3, 3), {}, 2, {"CNOT", "U3"}, {GateType::CNOT, GateType::U3}},
        {"line of 7 mapped, level 0, CZ+U4", line(7), {{0, 6}, {1, 2}, {2, 4}, {3, 0}, {4, 3}}, 0, {"CZ", "U4"},
         {GateType::CZ, GateType::U4}},
    };
    const std::vector<std::pair<const char*, std::function<QProg(std::mt19937_64&)>>> programs = {
        {"branching", branching_program},
        {"looping", looping_program},
        {"conditional root", conditional_root},
        {"nested in a plain child", nested_in_plain_child}};
    std::mt19937_64 rng(4242);
    for (const auto& [program_name, make] : programs) {
        for (int copy = 0; copy < 2; ++copy) {
            const QProg source = make(rng);
            const flowtest::Distribution expected = outcomes(source);
            for (const ChipSetup& s : setups) {
                const std::string where = std::string(program_name) + " #" + std::to_string(copy) + ", " + s.name;
                const QProg out = Transpiler().transpile(source, s.edges, s.mapping, s.level, s.basic);
                flowtest::expect_same_distribution(expected, outcomes(out), where);
                const TranspilationParameter param(s.edges, "default", "default", "default", "default", "default",
                                                   "default", 2, {}, FidelityData());
                expect_chip_gates(out, param.chip_topology, s.basic_types, where);
                EXPECT_TRUE(out.run_per_shot()) << where;
            }
        }
    }
}

TEST(ControlFlowTranspile, StructureIsKeptAndBodiesAreTranspiled) {
    // Two CNOT pairs in the body cancel at level 1; the branch list, the loop
    // condition and the segments around them stay in order.
    QProg body;
    body.append(CNOT(0, 1));
    body.append(CNOT(0, 1));
    body.append(H(2));
    body.append(QMeasure(2, ClassicalBitRef(5)));
    QProg p;
    p.append(X(0));
    p.append(QMeasure(0, ClassicalBitRef(5)));
    p.append(QProg::make_loop({5}, body));
    p.append(QProg::make_conditional({{{5}, false}}, {QProg(QCircuit().append(CNOT(1, 2)).append(CNOT(1, 2)))}));
    p.append(Y(1));
    const QProg out = Transpiler().transpile(p, {}, {}, 1, {});
    ASSERT_EQ(out.nodes().size(), 4u);
    const auto& before = std::get<QProg>(out.nodes()[0]);
    const auto& loop = std::get<QProg>(out.nodes()[1]);
    const auto& branch = std::get<QProg>(out.nodes()[2]);
    EXPECT_EQ(before.expanded_gates(false).size(), 1u);
    ASSERT_EQ(loop.kind(), PROG_LOOP);
    EXPECT_EQ(*loop.loop_condition(), std::vector<std::uint64_t>{5});
    const QProg& loop_body = std::get<QProg>(loop.nodes()[0]);
    const std::vector<QGate> body_gates = loop_body.expanded_gates(false);
    ASSERT_EQ(body_gates.size(), 1u);
    EXPECT_EQ(body_gates[0].gate_type(), GateType::U4);
    ASSERT_EQ(branch.kind(), PROG_CONDITIONAL);
    EXPECT_EQ(branch.branch_exps()[0].cbits, std::vector<std::uint64_t>{5});
    EXPECT_TRUE(std::get<QProg>(branch.nodes()[0]).expanded_gates(false).empty());
    EXPECT_EQ(std::get<QProg>(out.nodes()[3]).expanded_gates(false).size(), 1u);

    // A loop without a body is kept as it is.
    QProg idle;
    idle.append(QProg::make_loop({0}, QProg()));
    EXPECT_EQ(std::get<QProg>(Transpiler().transpile(idle, {}, {}, 2, {}).nodes()[0]).kind(), PROG_LOOP);
}

TEST(ControlFlowTranspile, SegmentOnChipEdgesIsRelabelledNotRouted) {
    // Under the layout 0->2, 1->1 every gate sits on an edge: the segment
    // keeps its order and its qubits are renamed; routing would have moved
    // the one-qubit gates to just before the CNOT, the one on its first
    // qubit first.
    QProg p;
    p.append(H(0));
    p.append(T(1));
    p.append(CNOT(1, 0));
    p.append(QMeasure(0, ClassicalBitRef(0)));
    QProg flip;
    flip.append(X(1));
    p.append(QProg::make_conditional({{{0}, false}}, {flip}));
    const QProg out = Transpiler().transpile(p, line(3), {{0, 2}, {1, 1}}, 0, {});
    const std::vector<QGate> first = std::get<QProg>(out.nodes().at(0)).expanded_gates(false);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].gate_type(), GateType::H);
    EXPECT_EQ(first[0].qubits(), QubitVector{2});
    EXPECT_EQ(first[1].gate_type(), GateType::T);
    EXPECT_EQ(first[1].qubits(), QubitVector{1});
    EXPECT_EQ(first[2].qubits(), (QubitVector{1, 2}));
}

TEST(ControlFlowTranspile, KrausNodeIsRefusedWithItsPlace) {
    const KrausOp kraus({1}, {{1, 0, 0, 1}});
    QProg body;
    body.append(X(1));
    body.append(kraus);
    QProg p;
    p.append(H(0));
    p.append(QMeasure(0, ClassicalBitRef(0)));
    p.append(QProg::make_conditional({{{0}, false}}, {body}));
    // The same body as the second branch of a conditional inside a loop body,
    // after a plain child program; and in a segment of the root after one.
    QProg inner;
    inner.append(H(2));
    inner.append(QProg::make_conditional({{{0}, false}, {{}, true}}, {QProg(), body}));
    QProg looping;
    looping.append(QProg(QCircuit().append(H(0)).append(H(1))));
    looping.append(QProg::make_loop({0}, inner));
    QProg root_segment;
    root_segment.append(QProg::make_loop({0}, QProg()));
    root_segment.append(QCircuit().append(H(0)).append(H(1)));
    root_segment.append(kraus);
    struct Case {
        QProg prog;
        const char* where;
    };
    const std::vector<Case> cases = {
        {p, "position=1, where=node 1 of branch 0 of the conditional at node 2 of the program."},
        {looping,
         "position=1, where=node 1 of branch 1 of the conditional at node 1 of the body of the loop at node 1 of "
         "the program."},
        {root_segment, "position=2, where=node 2 of the program."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runtime_error_text([&] { Transpiler().transpile(c.prog, {}, {}, 2, {}); }),
                  std::string("DAGQCircuit.from_qprog: unsupported node in program. node=Kraus, ") + c.where);
}

TEST(LayoutRestore, SwapsBringEveryQubitHome) {
    // Random placements of 5 logical qubits on lines, grids and a forked tree
    // (free physical qubits included): after the SWAPs, all on their edges,
    // every logical qubit is back where the wanted layout puts it.
    const std::vector<Edges> chips = {line(5), line(8), grid(3, 3), {{0, 1}, {1, 2}, {1, 3}, {3, 4}, {3, 5}, {5, 6}}};
    std::mt19937_64 rng(7);
    for (const Edges& edges : chips) {
        const TranspilationParameter param(edges, "default", "default", "default", "default", "default", "default",
                                           2, {}, FidelityData());
        const ChipTopology& chip = param.chip_topology;
        std::vector<int> physical(chip.physical_qubits.begin(), chip.physical_qubits.end());
        for (int trial = 0; trial < 20; ++trial) {
            std::shuffle(physical.begin(), physical.end(), rng);
            std::unordered_map<int, int> wanted, current;
            for (int q = 0; q < 5; ++q) wanted[q] = physical[std::size_t(q)];
            std::shuffle(physical.begin(), physical.end(), rng);
            for (int q = 0; q < 5; ++q) current[q] = physical[std::size_t(q)];
            if (physical.size() > 5) current[40] = physical[5];  // a label of a free qubit
            std::unordered_map<int, int> occupant;
            for (int p : physical) occupant[p] = -1;
            for (const auto& [l, p] : current) occupant[p] = l;
            for (const auto& [a, b] : restoring_swaps(chip, current, wanted)) {
                ASSERT_EQ(chip.distances[std::size_t(a)][std::size_t(b)], 1);
                std::swap(occupant[a], occupant[b]);
            }
            for (const auto& [l, p] : wanted) EXPECT_EQ(occupant[p], l) << "trial " << trial;
        }
    }
    const TranspilationParameter split({{0, 1}, {2, 3}}, "default", "default", "default", "default", "default",
                                       "default", 2, {}, FidelityData());
    EXPECT_EQ(runtime_error_text([&] { restoring_swaps(split.chip_topology, {{0, 0}}, {{0, 3}}); }),
              "Transpiler.transpile: cannot restore the layout: logical qubit 0 is on physical qubit 0, which has "
              "no path to physical qubit 3.");
}
