// InitPass: every gate on more than two qubits replaced by one- and two-qubit
// gates whose product is the gate's own expanded matrix, for every order of
// its target list; the DAG leaves the pass renumbered with its edges built.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "../TranspilerTestSupport.h"
#include "CircuitProduct.h"
#include "Transpiler/Decomposition/MultiControlledDecomposition.h"
#include "Transpiler/InitPass.h"
#include "Transpiler/Transpiler.h"
#include "Variational/VariationalGateFactories.h"

namespace {

using namespace Tavro3;
using ref::Mat;
using ref::Qubits;

constexpr double kPi = 3.141592653589793;

TranspilationParameter no_parameters() {
    return TranspilationParameter({}, "default", "default", "default", "default", "default", "default", 2, {},
                                  FidelityData());
}

std::vector<QGate> run_pass(const std::vector<QGate>& gates) {
    DAGQCircuit dag;
    for (const auto& g : gates) dag.append_gate(g);
    InitPass pass("default", 1);
    pass.run(dag, no_parameters());
    trtest::expect_dag_invariant(dag);
    return dag.gates();
}

std::vector<QGate> circuit_pass(const std::vector<QGate>& gates) {
    QCircuit c;
    for (const auto& g : gates) c.append(g);
    return InitPass::decompose_circuit(c).expanded_gates();
}

Mat expected_unitary(std::size_t n, const QGate& gate) {
    Qubits sorted = gate.qubits();
    std::sort(sorted.begin(), sorted.end());
    return ref::embed(n, sorted, gate.matrix(true));
}

bool all_small(const std::vector<QGate>& gates) {
    return std::all_of(gates.begin(), gates.end(), [](const QGate& g) { return g.qubits_num() <= 2; });
}

QGate gate_of(GateType type, const Qubits& targets, const Qubits& controls, bool dagger) {
    QGate g = type == GateType::ORACLE
                  ? Oracle(targets, ref::random_unitary(std::size_t(1) << targets.size(), 5 + targets.size()))
                  : QGate(type, targets, {0.4, -1.3, 0.8, 2.1});
    g = g.control(controls);
    g.set_dagger(dagger);
    return g;
}

TEST(InitPass, WideGatesMultiplyBackToTheirMatrixInBothForms) {
    struct Case {
        GateType type;
        Qubits targets, controls;
    };
    const Case cases[] = {
        {GateType::X, {1}, {3, 0}},          {GateType::X, {2}, {0, 4, 1}},     {GateType::X, {0}, {1, 2, 3, 4}},
        {GateType::Z, {3}, {1, 0}},          {GateType::P, {0}, {2, 1, 3}},     {GateType::RX, {2}, {0, 1}},
        {GateType::RY, {0}, {3, 1, 2}},      {GateType::RZ, {1}, {0, 2}},       {GateType::CNOT, {2, 0}, {1}},
        {GateType::CNOT, {0, 3}, {2, 1}},    {GateType::CZ, {1, 2}, {0}},       {GateType::CU, {2, 0}, {1}},
        {GateType::CP, {0, 1}, {3, 2}},      {GateType::RYY, {2, 0}, {1}},      {GateType::RXX, {0, 2}, {1}},
        {GateType::RZZ, {1, 0}, {2, 3}},     {GateType::RZX, {2, 1}, {0}},      {GateType::SWAP, {0, 2}, {1}},
        {GateType::ORACLE, {2, 0, 1}, {}},   {GateType::ORACLE, {3, 1, 2}, {0}}, {GateType::ORACLE, {2, 0}, {1}},
        {GateType::ORACLE, {1}, {0, 2}},     {GateType::TOFFOLI, {0, 1, 2}, {}}, {GateType::TOFFOLI, {2, 0, 1}, {}},
        {GateType::TOFFOLI, {1, 2, 0}, {}},  {GateType::TOFFOLI, {3, 1, 0}, {2}}, {GateType::Y, {1}, {2, 0}},
        {GateType::H, {0}, {1, 2}},          {GateType::T, {2}, {0, 1}},        {GateType::S, {1}, {0, 2, 3}},
        {GateType::U3, {0}, {2, 1}},         {GateType::U4, {1}, {0, 2}},       {GateType::RPHI, {2}, {1, 0}},
        {GateType::ISWAP, {2, 0}, {1}},      {GateType::SQISWAP, {0, 1}, {2}}, {GateType::MS, {1, 2}, {0}},
    };
    for (const auto& c : cases)
        for (bool dagger : {false, true}) {
            const QGate gate = gate_of(c.type, c.targets, c.controls, dagger);
            std::size_t n = 0;
            for (Qubit q : gate.qubits()) n = std::max<std::size_t>(n, q + 1);
            const Mat expected = expected_unitary(n, gate);
            const std::string where = gate.name() + (dagger ? " dagger" : "") + " on " +
                                      std::to_string(gate.qubits_num()) + " qubits";
            for (const auto& gates : {run_pass({gate}), circuit_pass({gate})}) {
                EXPECT_TRUE(all_small(gates)) << where;
                EXPECT_LT(decomp_test::distance_up_to_phase(decomp_test::gates_unitary(n, gates), expected), 1e-9)
                    << where;
            }
            // The pass keeps the global phase too, so that a transpiled
            // program simulates to the same amplitudes.
            EXPECT_LT(ref::max_abs_diff(decomp_test::gates_unitary(n, run_pass({gate})), expected), 1e-9) << where;
        }
}

TEST(InitPass, DagWithoutWideGatesKeepsItsOrderAndGetsEdges) {
    const std::vector<QGate> gates = {H(0), CNOT(0, 1), RX(2, 0.3), CNOT(1, 2), T(0)};
    DAGQCircuit dag;
    for (const auto& g : gates) dag.append_gate(g);
    dag.remove_vertex(std::uint64_t(2));  // ids no longer 0..n-1
    InitPass pass("default", 1);
    pass.run(dag, no_parameters());
    trtest::expect_dag_invariant(dag);
    std::uint64_t id = 0;
    const std::vector<QGate> expected = {H(0), CNOT(0, 1), CNOT(1, 2), T(0)};
    ASSERT_EQ(dag.vertices.size(), expected.size());
    for (const DAGVertex& v : dag.vertices) {
        EXPECT_EQ(v.id, id);
        EXPECT_EQ(v.gate.gate_type(), expected[id].gate_type());
        EXPECT_EQ(v.gate.qubits(), expected[id].qubits());
        ++id;
    }
    EXPECT_EQ(dag.successor_ids(0), std::vector<std::uint64_t>{1});
}

bool same_gates(const std::vector<QGate>& a, const std::vector<QGate>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].gate_type() != b[i].gate_type() || a[i].qubits() != b[i].qubits() ||
            a[i].is_dagger() != b[i].is_dagger() || a[i].parameters() != b[i].parameters())
            return false;
    return true;
}

TEST(InitPass, ReplacementShapes) {
    // CNOT with one more control: the doubly controlled X network.
    EXPECT_TRUE(same_gates(run_pass({CNOT(0, 2).control({1})}), TOFFOLI_NETWORK(1, 0, 2)));
    // Z and P(pi) with the same controls give the same gates.
    EXPECT_TRUE(same_gates(run_pass({Z(2).control({0, 1})}), run_pass({P(2, kPi).control({0, 1})})));
    // A daggered gate: the undaggered list reversed, every flag toggled.
    std::vector<QGate> plain = run_pass({QGate(GateType::RZZ, {0, 2}, {0.7}).control({1})});
    std::reverse(plain.begin(), plain.end());
    for (auto& g : plain) g.dagger_in_place();
    QGate daggered = QGate(GateType::RZZ, {0, 2}, {0.7}).control({1});
    daggered.set_dagger(true);
    EXPECT_TRUE(same_gates(run_pass({daggered}), plain));
    // A BARRIER on three qubits stays in both forms.
    const QGate barrier(GateType::BARRIER, {0, 1, 2}, {});
    for (const auto& gates : {run_pass({barrier}), circuit_pass({barrier})}) {
        ASSERT_EQ(gates.size(), 1u);
        EXPECT_EQ(gates[0].gate_type(), GateType::BARRIER);
    }
}

TEST(InitPass, OperateGivesAnEdgelessDagOfTheReplacedCircuit) {
    QCircuit c;
    c.append(H(0)).append(QGate(GateType::TOFFOLI, {0, 1, 2}, {})).append(QGate(GateType::BARRIER, {0, 1}, {}));
    InitPass pass("default", 1);
    const DAGQCircuit dag = pass.operate(c, no_parameters());
    EXPECT_EQ(dag.vertices.size(), 16u);  // H and the 15-gate network; no BARRIER
    for (const DAGVertex& v : dag.vertices) EXPECT_TRUE(v.successors.empty() && v.predecessors.empty());
}

TEST(InitPass, ControlledToffolisKeepTheirGlobalPhase) {
    // A TOFFOLI under further controls is taken apart as one whole unitary,
    // and that decomposition ends at a global phase of +-1 or +-i, chosen
    // afresh on every call (about a quarter of the four-qubit calls give
    // +-i). Among this many gates a correction with the wrong sign, or one left out for the
    // wider gates, cannot go unseen.
    std::mt19937_64 rng(31);
    for (std::size_t n = 4; n <= 6; ++n) {
        // The +-i phases come from the four-qubit case; the wider ones check
        // that the correction reaches them too.
        for (int instance = 0; instance < (n == 4 ? 60 : 3); ++instance) {
            Qubits q(n);
            std::iota(q.begin(), q.end(), 0);
            std::shuffle(q.begin(), q.end(), rng);
            QGate gate = QGate(GateType::TOFFOLI, {q[0], q[1], q[2]}, {}).control(Qubits(q.begin() + 3, q.end()));
            if (rng() % 2) gate.dagger_in_place();
            EXPECT_LT(ref::max_abs_diff(decomp_test::gates_unitary(n, run_pass({gate})), expected_unitary(n, gate)),
                      1e-9)
                << n << " qubits, instance " << instance;
        }
    }
}

// Random programs of wide gates: TOFFOLI, multi-controlled gates, controlled
// oracles, with ascending and shuffled target lists, and measurements at the end.
QProg random_wide_program(std::mt19937_64& rng, std::uint64_t n, std::size_t count) {
    QProg p;
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    for (std::size_t i = 0; i < count; ++i) {
        Qubits q(n);
        std::iota(q.begin(), q.end(), 0);
        std::shuffle(q.begin(), q.end(), rng);
        const unsigned pick = unsigned(rng() % 6);
        QGate g;
        switch (pick) {
            case 0: g = QGate(GateType::TOFFOLI, {q[0], q[1], q[2]}, {}); break;
            case 1: g = QGate(GateType::RY, {q[0]}, {angle(rng)}).control({q[1], q[2]}); break;
            case 2: g = QGate(GateType::U3, {q[0]}, {angle(rng), angle(rng), angle(rng)}).control({q[1], q[2]}); break;
            case 3: g = Oracle({q[0], q[1]}, ref::random_unitary(4, rng())).control({q[2]}); break;
            case 4: g = QGate(GateType::CNOT, {q[0], q[1]}, {}).control({q[2]}); break;
            default: g = QGate(GateType::RX, {q[0]}, {angle(rng)}).control({q[1]}); break;
        }
        if (rng() % 3 == 0) g.dagger_in_place();
        p.append(g);
    }
    return p;
}

TEST(InitPass, TranspiledProgramsHoldOnlySmallGatesAndKeepTheirUnitary) {
    std::mt19937_64 rng(17);
    for (std::uint64_t n = 3; n <= 6; ++n) {
        QProg p = random_wide_program(rng, n, 12);
        p.append(QMeasure(0, ClassicalBitRef(0)));
        const std::vector<QGate> original = p.expanded_gates(false);
        Transpiler transpiler;
        const QProg out = transpiler.transpile(p, {}, {}, 2, {});
        std::vector<QGate> gates;
        std::size_t measures = 0;
        for (const auto& node : out.nodes()) {
            if (std::holds_alternative<QMeasure>(node)) { ++measures; continue; }
            ASSERT_TRUE(std::holds_alternative<QGate>(node));
            gates.push_back(std::get<QGate>(node));
        }
        EXPECT_EQ(measures, 1u);
        EXPECT_TRUE(all_small(gates)) << n;
        std::vector<QGate> unitary_part;
        for (const auto& g : original)
            if (g.gate_type() != GateType::Measure) unitary_part.push_back(g);
        EXPECT_LT(decomp_test::distance_up_to_phase(decomp_test::gates_unitary(n, gates),
                                                    decomp_test::gates_unitary(n, unitary_part)),
                  1e-9)
            << n << " qubits";
    }
}

}  // namespace
