// Translation into basic gate sets, serially and in chunks, with and without
// one-qubit fusion; and whole transpilations on chip topologies whose results
// keep the unitary (up to phase and layouts) and the measured distribution.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <variant>

#include <gtest/gtest.h>

#include "Transpiler/BasicTranslationPass.h"
#include "Transpiler/Transpiler.h"
#include "Variational/VariationalGateFactories.h"
#include "transpiler/TranspilerTestSupport.h"

namespace {

using namespace Tavro3;

// Exercises BasicTranslationPass through the whole Transpiler and also directly, through its DAG
// run, its chunk bounds, translate_to_prog and the lowering of controlled gates. Results are
// checked three ways: gate kinds against kAlwaysKept plus the requested basic set, operators
// through the trtest dense helpers, and measured distributions through measured_distribution.
// gates_of keeps only QGate nodes, so measurement nodes never enter the operator comparisons.
std::vector<QGate> gates_of(const QProg& prog) {
    std::vector<QGate> out;
    for (const ProgNode& node : prog.nodes())
        if (const auto* g = std::get_if<QGate>(&node)) out.push_back(*g);
    return out;
}

// These kinds are accepted in any output, whatever basic set was requested.
const std::set<int> kAlwaysKept = {GateType::Measure, GateType::BARRIER, GateType::ECHO, GateType::IDLE};

void expect_only(const QProg& prog, const std::vector<std::string>& basic, const std::string& where) {
    std::set<int> allowed = kAlwaysKept;
    // Names are turned into kinds with gate_type_of, so a name it does not know never widens the
    // allowed set.
    for (const auto& name : basic) allowed.insert(gate_type_of(name));
    for (const QGate& g : gates_of(prog))
        EXPECT_TRUE(allowed.count(static_cast<int>(g.gate_type()))) << where << " left " << g.gate_type();
}

TEST(BasicTranslation, TranspiledProgramsKeepTheirUnitaryInEveryBasicSet) {
    std::mt19937_64 rng(21);
    const std::vector<std::vector<std::string>> sets = {
        {"CNOT", "U3"}, {"CZ", "U4"}, {"CNOT", "RZ", "X1"}, {"CZ", "RZ", "X1"}, {"CNOT", "RX", "RZ"}};
    for (const auto& basic : sets)
        for (unsigned level : {0u, 1u, 2u})
            for (int trial = 0; trial < 4; ++trial) {
                const QProg p = trtest::random_program(rng, 4, 30);
                const QProg t = Transpiler().transpile(p, {}, {}, level, basic);
                // The label names only the first two kinds of a set, for example "CNOT/RZ level 1"
                // for the third set.
                const std::string where = basic[0] + "/" + basic[1] + " level " + std::to_string(level);
                expect_only(t, basic, where);
                EXPECT_NEAR(trtest::phase_overlap(trtest::gates_operator(4, gates_of(p)),
                                                  trtest::gates_operator(4, gates_of(t))),
                            1.0, 1e-9)
                    << where;
            }
}

TEST(BasicTranslation, ChunkBoundsOfParallelRuns) {
    auto sizes = [](std::size_t n, std::size_t tasks) {
        std::vector<std::size_t> out;
        // Each chunk is a half-open [a, b) range, so b - a is its size.
        for (const auto& [a, b] : BasicTranslationPass::chunks(n, tasks)) out.push_back(b - a);
        return out;
    };
    const auto dag = sizes(2001, 10);
    // 2001 gates over 10 tasks: each chunk takes ceil(2001 / 10) = 201, and the last gets 2001 - 9
    // * 201 = 192.
    EXPECT_EQ(dag.front(), 201u);
    EXPECT_EQ(dag.back(), 192u);
    const auto prog = sizes(20001, 20);
    // 20001 over 20 tasks gives chunks of 1001, and the last gets 20001 - 19 * 1001 = 982.
    EXPECT_EQ(prog.front(), 1001u);
    EXPECT_EQ(prog.back(), 982u);
    // When the count divides evenly, every chunk is the same size: 2500 / 20 = 125.
    EXPECT_EQ(sizes(2500, 20), std::vector<std::size_t>(20, 125));
}

TEST(BasicTranslation, ParallelPathsEqualSerialOnes) {
    std::mt19937_64 rng(4);
    // Above 2000 gates the DAG step runs in ten tasks; above 2000 gates of kind
    // 28 or more the program step runs in twenty.
    std::vector<QGate> gates;
    // 2600 gates put the DAG step above its 2000-gate threshold, so the ten-task path is the one
    // measured.
    for (int i = 0; i < 2600; ++i) gates.push_back(trtest::random_gate(rng, 3));
    const std::vector<int> basic = {GateType::CNOT, GateType::U3};
    DAGQCircuit big, small;
    for (const QGate& g : gates) big.append_gate(g);
    const TranspilationParameter param({}, "default", "default", "default", "default", "default", "default", 0,
                                       basic, FidelityData());
    BasicTranslationPass pass("default", 1);
    pass.run(big, param);
    std::vector<QGate> serial;
    // The serial reference is built from 500-gate parts, each below the threshold. Matching it
    // gate for gate shows that chunking changes nothing.
    for (std::size_t start = 0; start < gates.size(); start += 500) {
        DAGQCircuit part;
        for (std::size_t i = start; i < std::min(gates.size(), start + 500); ++i) part.append_gate(gates[i]);
        pass.run(part, param);
        for (const QGate& g : part.gates()) serial.push_back(g);
    }
    const std::vector<QGate> parallel = big.gates();
    // Kinds, qubits and angles must be exactly equal, with no tolerance, so both paths must also
    // translate in the same order.
    ASSERT_EQ(parallel.size(), serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
        EXPECT_EQ(parallel[i].gate_type(), serial[i].gate_type()) << i;
        EXPECT_EQ(parallel[i].qubits(), serial[i].qubits()) << i;
        EXPECT_EQ(parallel[i].parameters(), serial[i].parameters()) << i;
    }

    std::vector<QGate> wide;
    // Only kinds 28 and above are drawn, until there are 2100 of them, which puts the program step
    // above its threshold of 2000 such gates.
    while (wide.size() < 2100) {
        QGate g = trtest::random_gate(rng, 3);
        if (static_cast<int>(g.gate_type()) >= 28) wide.push_back(g);
    }
    for (int level : {0, 1}) {
        QProg out;
        GateTypeSet types;
        std::size_t count = 0;
        for (QGate& g : wide) {
            // Controlled gates are lowered before the kinds are gathered and counted, so types and
            // count describe the gates that translate_to_prog actually receives.
            BasicTranslationPass::lower_controlled_gate(g);
            types.insert(g.gate_type());
            count += static_cast<int>(g.gate_type()) >= 28;
        }
        pass.translate_to_prog(wide, out, types, 2, count, level, basic);
        // The reference is the lowered list wide, since lowering changed it in place.
        EXPECT_NEAR(trtest::phase_overlap(trtest::gates_operator(3, wide), trtest::gates_operator(3, gates_of(out))),
                    1.0, 1e-9)
            << level;
    }
}

TEST(BasicTranslation, LoweringControlledGates) {
    QGate cx = X(1).control(QubitVector{0});
    BasicTranslationPass::lower_controlled_gate(cx);
    EXPECT_EQ(cx.gate_type(), GateType::CNOT);
    // The control becomes the first target of a plain CNOT, which is left with no control qubits.
    EXPECT_EQ(cx.target_qubits(), (QubitVector{0, 1}));
    EXPECT_TRUE(cx.control_qubits().empty());
    QGate ccx = X(2).control(QubitVector{0, 1});
    try {
        // With two controls lowering throws; only one or two qubits in all are supported.
        BasicTranslationPass::lower_controlled_gate(ccx);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "BasicTranslationPass: controlled gate has unsupported arity. supported arity is 1 or 2.");
    }
    QGate ch = H(1).control(QubitVector{0});
    BasicTranslationPass::lower_controlled_gate(ch);
    // A controlled H keeps its control and has its kind set to number 44, with no plain two-qubit
    // kind for it.
    EXPECT_EQ(static_cast<int>(ch.gate_type()), 44);
    EXPECT_EQ(ch.control_qubits(), (QubitVector{0}));
    QGate ci = gate_implementation().implement(GateType::I, {1}, {0}, {});
    BasicTranslationPass::lower_controlled_gate(ci);
    // A controlled identity keeps kind I.
    EXPECT_EQ(ci.gate_type(), GateType::I);
}

TEST(BasicTranslation, DaggersFusionAndMeasurements) {
    BasicTranslationPass pass("default", 1);
    auto translate = [&](std::vector<QGate> gates, int level, const std::vector<int>& basic) {
        QProg out;
        GateTypeSet types;
        for (QGate& g : gates) types.insert(g.gate_type());
        // types is built from the gates as given, with no lowering, since these lists hold no
        // controlled gates.
        pass.translate_to_prog(gates, out, types, 1, 0, level, basic);
        return out;
    };
    // A daggered S becomes a daggered U1(pi/2); a daggered basic gate passes unchanged.
    QGate sdg = gate_implementation().implement(GateType::S, {0}, {}, {});
    sdg.dagger_in_place();
    // Level 0 does no fusion, so each input gate is translated alone.
    const QProg s_out = translate({sdg, RX(1, 0.3).dagger()}, 0, {GateType::U1, GateType::RX});
    const auto s_gates = gates_of(s_out);
    ASSERT_EQ(s_gates.size(), 2u);
    EXPECT_EQ(s_gates[0].gate_type(), GateType::U1);
    EXPECT_TRUE(s_gates[0].is_dagger());
    // The S gate becomes U1(pi/2), and its dagger flag is carried over rather than folded into a
    // negated angle.
    EXPECT_DOUBLE_EQ(s_gates[0].parameters()[0], 1.5707963267948966);
    EXPECT_EQ(s_gates[1].gate_type(), GateType::RX);
    EXPECT_TRUE(s_gates[1].is_dagger());

    // With fusion H H vanishes, H X H leaves one U4 translation.
    EXPECT_TRUE(gates_of(translate({H(0), H(0)}, 1, {GateType::U4, GateType::CZ})).empty());
    // H X H multiplies to a single one-qubit matrix, which becomes one U4.
    const auto hxh = gates_of(translate({H(0), X(0), H(0)}, 1, {GateType::U4, GateType::CZ}));
    ASSERT_EQ(hxh.size(), 1u);
    EXPECT_EQ(hxh[0].gate_type(), GateType::U4);

    // A measurement first flushes its own qubit's product.
    const QGate measure(GateType::Measure, {0}, {3.0});
    // The measurement flushes only qubit 0's product, so H(0) comes before it and H(1) is emitted
    // at the end.
    const QProg m_out = translate({H(0), H(1), measure}, 1, {GateType::U4, GateType::CZ});
    ASSERT_EQ(m_out.nodes().size(), 3u);
    EXPECT_TRUE(std::holds_alternative<QGate>(m_out.nodes()[0]));
    const auto* m = std::get_if<QMeasure>(&m_out.nodes()[1]);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->qubit(), 0u);
    // The measure gate's parameter 3.0 becomes classical bit 3.
    EXPECT_EQ(m->cbit().index, 3u);
    EXPECT_EQ(std::get<QGate>(m_out.nodes()[2]).qubits(), (QubitVector{1}));
}

// Probabilities of the classical bits of a program of gates followed by
// measurements, from the dense reference.
std::map<std::uint64_t, double> measured_distribution(const QProg& prog, std::size_t n) {
    // The state holds 2^n amplitudes and starts in the all-zero basis state.
    ref::Vec state = ref::Vec::Zero(std::size_t(1) << n);
    state[0] = 1.0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> measures;  // (qubit, cbit)
    for (const ProgNode& node : prog.nodes()) {
        if (const auto* g = std::get_if<QGate>(&node)) trtest::apply(state, *g);
        // Measurements are only recorded, not applied, so the function assumes every measurement
        // comes after the gates that affect it.
        if (const auto* m = std::get_if<QMeasure>(&node)) measures.emplace_back(m->qubit(), m->cbit().index);
    }
    std::map<std::uint64_t, double> dist;
    for (Eigen::Index x = 0; x < state.size(); ++x) {
        std::uint64_t bits = 0;
        for (const auto& [q, c] : measures)
            if ((std::uint64_t(x) >> q) & 1) bits |= std::uint64_t(1) << c;
        // Basis states with the same classical outcome add their probabilities, and readout
        // matrices play no part.
        dist[bits] += std::norm(state[x]);
    }
    return dist;
}

TEST(BasicTranslation, RoutedAndTranslatedProgramsKeepTheirMeasuredDistribution) {
    std::mt19937_64 rng(17);
    const std::vector<std::vector<int>> line = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
    // The ring adds the edge (4, 0) to the line.
    const std::vector<std::vector<int>> ring = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}};
    for (const auto& edges : {line, ring})
        for (const std::vector<std::string>& basic : {std::vector<std::string>{}, {"CNOT", "U3"}})
            for (int trial = 0; trial < 4; ++trial) {
                QProg p = trtest::random_program(rng, 5, 25);
                for (Qubit q = 0; q < 5; ++q) {
                    // Qubit q is measured into bit 4 - q, so a wrong qubit-to-bit mapping after
                    // routing changes the outcomes.
                    QMeasure m(q, ClassicalBitRef(4 - q));
                    m.set_readout_matrix({{0.9, 0.1}, {0.2, 0.8}});
                    p.append(m);
                }
                const QProg t = Transpiler().transpile(p, edges, {}, 2, basic);
                for (const QGate& g : gates_of(t)) {
                    const QubitVector qs = g.qubits();
                    if (qs.size() == 2)
                        EXPECT_EQ(std::abs(int(qs[0]) - int(qs[1])) % 3, 1) << "gate off the chip";
                }
                std::size_t readouts = 0;
                for (const ProgNode& node : t.nodes())
                    if (const auto* m = std::get_if<QMeasure>(&node))
                        readouts += m->readout_matrix()[0][1] == 0.1 ? 1 : 0;
                EXPECT_EQ(readouts, 5u);
                // Outcomes are compared by classical bits, so qubit moves from layout and routing
                // must not change the distribution.
                const auto a = measured_distribution(p, 5), b = measured_distribution(t, 5);
                // An outcome missing from the transpiled distribution counts as probability 0.
                for (const auto& [bits, prob] : a) EXPECT_NEAR(b.count(bits) ? b.at(bits) : 0.0, prob, 1e-9) << bits;
            }
}

}  // namespace
