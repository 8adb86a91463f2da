// Measurements that write the same classical bit keep their order through
// every pass: the exact distribution of the classical bits over every branch
// outcome is the same before and after transpiling, for programs that write a
// bit twice or more inside one stretch, on chips where routing needs SWAPs.
#include <gtest/gtest.h>


#include "Transpiler/Transpiler.h"
#include "Variational/VariationalGateFactories.h"
#include "transpiler/TranspilerTestSupport.h"
#include "transpiler/flow/OutcomeDistribution.h"

namespace {

using namespace Tavro3;
using Edges = std::vector<std::vector<int>>;

constexpr std::uint64_t kQubits = 5;
// Bits 0 and 1 are written again and again; bits 2.. receive the final reads.
const std::vector<std::uint64_t> kBits = {0, 1, 2, 3, 4, 5, 6};

QProg measure(std::uint64_t qubit, std::uint64_t bit) {
    QProg p;
    p.append(QMeasure(qubit, ClassicalBitRef(bit)));
    return p;
}

// Random gates with pairs of measurements of two different qubits into one
// re-used bit, so that routing has two writes of a bit to keep in order.
QProg stretch(std::mt19937_64& rng, std::size_t gates) {
    QProg p;
    for (std::size_t i = 0; i < gates; ++i) {
        p.append(trtest::random_gate(rng, kQubits));
        if (rng() % 3 == 0) {
            const std::uint64_t bit = rng() % 2, a = rng() % kQubits;
            const std::uint64_t b = (a + 1 + rng() % (kQubits - 1)) % kQubits;
            p.append(QMeasure(a, ClassicalBitRef(bit)));
            p.append(QMeasure(b, ClassicalBitRef(bit)));
        }
    }
    return p;
}

// A stretch, a conditional on the re-used bits (its branch re-using them
// too), a loop on bit 1, a last stretch and every qubit read into bits 2...
QProg random_flow_program(std::mt19937_64& rng, bool with_control_flow) {
    QProg p = stretch(rng, 8);
    if (with_control_flow) {
        p.append(QProg::make_conditional({{{0}, false}, {{}, true}}, {stretch(rng, 6), stretch(rng, 4)}));
        QProg body = stretch(rng, 4);
        body.append(QMeasure(rng() % kQubits, ClassicalBitRef(1)));
        p.append(QProg::make_loop({1}, body));
        p.append(stretch(rng, 6));
    }
    for (std::uint64_t q = 0; q < kQubits; ++q) p.append(QMeasure(q, ClassicalBitRef(2 + q)));
    return p;
}

std::size_t width(QProg p) {
    const QubitVector qs = p.qubits();
    return qs.empty() ? 1 : std::size_t(*std::max_element(qs.begin(), qs.end())) + 1;
}

flowtest::Distribution outcomes(const QProg& p, const std::vector<std::uint64_t>& bits) {
    return flowtest::OutcomeWalker(8).distribution(p, width(p), bits);
}

}  // namespace

TEST(ClassicalBitOrder, TwoWritesOfOneBitBeforeARoutedGate) {
    // X 0; MEASURE 0 -> c0; MEASURE 1 -> c0; CNOT 1 0: c0 always reads 0.
    const auto prefix = [] {
        QProg p;
        p.append(X(0));
        p.append(QMeasure(0, ClassicalBitRef(0)));
        p.append(QMeasure(1, ClassicalBitRef(0)));
        p.append(CNOT(1, 0));
        return p;
    };
    // ... IF c0 { X 1 }; MEASURE 1 -> c1 on the one edge (0,1): always 00.
    QProg branching = prefix();
    QProg flip;
    flip.append(X(1));
    branching.append(QProg::make_conditional({{{0}, false}}, {flip}));
    branching.append(measure(1, 1));
    // ... CNOT 1 2; CNOT 0 2 on the line 0-1-2, a plain program that routing
    // sweeps: c0 always reads 0.
    QProg plain = prefix();
    plain.append(CNOT(1, 2));
    plain.append(CNOT(0, 2));

    struct Case {
        const char* name;
        QProg prog;
        Edges edges;
        std::unordered_map<int, int> mapping;
    };
    const std::vector<Case> cases = {
        {"conditional, one edge", branching, {{0, 1}}, {}},
        {"conditional, one edge, mapped", branching, {{0, 1}}, {{0, 1}, {1, 0}}},
        {"plain, line", plain, trtest::line_edges(3), {}},
        {"plain, line, mapped", plain, trtest::line_edges(3), {{0, 0}, {1, 2}, {2, 1}}},
    };
    for (const Case& c : cases)
        for (unsigned level : {0u, 1u, 2u})
            for (int repeat = 0; repeat < 4; ++repeat) {  // the routing trials race
                const std::string where = std::string(c.name) + ", level " + std::to_string(level);
                const QProg out = Transpiler().transpile(c.prog, c.edges, c.mapping, level, {});
                const flowtest::Distribution d = outcomes(out, {0, 1});
                EXPECT_NEAR(d.count("00") ? d.at("00") : 0.0, 1.0, 1e-9) << where;
            }
}

TEST(ClassicalBitOrder, RandomProgramsKeepTheirDistributions) {
    // Lines, a ring and a grid all need SWAPs for random gates on 5 qubits.
    const Edges ring = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}};
    struct Chip {
        const char* name;
        Edges edges;
        std::unordered_map<int, int> mapping;
        std::vector<std::string> basic;
    };
    const std::vector<Chip> chips = {
        {"line of 5", trtest::line_edges(5), {}, {}},
        {"ring of 5", ring, {}, {}},
        {"grid 2x3", trtest::grid_edges(2, 3), {}, {}},
        {"grid 2x3, CZ+U3", trtest::grid_edges(2, 3), {}, {"CZ", "U3"}},
        {"line of 6 mapped", trtest::line_edges(6), {{0, 5}, {1, 3}, {2, 1}, {3, 0}, {4, 2}}, {}},
        {"grid 2x3 mapped", trtest::grid_edges(2, 3), {{0, 4}, {1, 0}, {2, 5}, {3, 2}, {4, 1}}, {}},
    };
    std::mt19937_64 rng(9001);
    for (int copy = 0; copy < 6; ++copy) {
        for (bool with_control_flow : {false, true}) {
            const QProg source = random_flow_program(rng, with_control_flow);
            const flowtest::Distribution expected = outcomes(source, kBits);
            for (const Chip& chip : chips)
                for (unsigned level : {0u, 1u, 2u}) {
                    const std::string where = std::string(with_control_flow ? "flow" : "plain") + " #" +
                                              std::to_string(copy) + ", " + chip.name + ", level " +
                                              std::to_string(level);
                    const QProg out = Transpiler().transpile(source, chip.edges, chip.mapping, level, chip.basic);
                    flowtest::expect_same_distribution(expected, outcomes(out, kBits), where);
                }
        }
    }
}
