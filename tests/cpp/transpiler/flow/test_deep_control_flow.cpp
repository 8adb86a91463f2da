// Conditional, loop and plain programs nested deeply: transpiling them keeps
// a stack of its own, so 10,000 levels work on the main thread and 2,000 on
// a thread with a 256 KiB stack, with and without a chip; a random program
// some 40 levels deep keeps the exact distribution of its classical bits;
// and a Kraus node at the bottom is refused with its whole place named.
// The deepest cases run in a child process, so that a stack overflow fails
// the test instead of ending the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/KrausOp.h"
#include "Transpiler/TranspilationParameter.h"
#include "Transpiler/Transpiler.h"
#include "Variational/VariationalGateFactories.h"
#include "support/ExpectThrow.h"
#include "support/SmallStack.h"
#include "transpiler/TranspilerTestSupport.h"
#include "transpiler/flow/OutcomeDistribution.h"

namespace {

using namespace Tavro3;
using Edges = std::vector<std::vector<int>>;

// In the child process: the failed expectations on stderr, where the parent
// shows them, and exit with 1 after any.
[[noreturn]] void exit_with_failures() {
    const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result.total_part_count(); ++i)
        if (result.GetTestPartResult(i).failed()) std::fprintf(stderr, "%s\n", result.GetTestPartResult(i).message());
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Runs `check` in a child process, so that a crash there fails this test
// only.
void in_child(const std::function<void()>& check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            check();
            exit_with_failures();
        },
        ::testing::ExitedWithCode(0), "");
}

enum LevelKind { kPlain, kConditional, kLoop };
LevelKind level_kind(std::size_t level) { return LevelKind(level % 3); }

struct Spine {
    QProg prog;
    std::string where;     // the place of node 1 of the innermost program
    std::size_t position;  // the nodes before that node in its segment
};

// Levels 0 (outermost) to depth - 1, in turn:
//   a plain program: CNOT(a, a+1 mod 4), the level below, H(a), a = level mod 4;
//   a conditional:   on bit 0 X(1), else the level below;
//   a loop:          while bit 1 reads 1, the level below.
// The innermost program is {X(0), last}. Built from the inside out, taking
// every level over rather than copying it.
Spine spine(std::size_t depth, const ProgNode& last) {
    QProg inner;
    inner.append(X(0));
    inner.append(last);
    // Inside a plain level the innermost program is read in place, after that level's CNOT.
    Spine s{std::move(inner), "node 1", level_kind(depth - 1) == kPlain ? 2u : 1u};
    for (std::size_t level = depth; level-- > 0;) {
        QProg outer;
        switch (level_kind(level)) {
            case kPlain: {
                const Qubit a = level % 4;
                s.where += s.prog.kind() == PROG_CONDITIONAL ? " of the conditional at node 1"
                           : s.prog.kind() == PROG_LOOP      ? " of the loop at node 1"
                                                             : " of the plain program at node 1";
                outer.append(CNOT(a, (a + 1) % 4));
                outer.append(std::move(s.prog));
                outer.append(H(a));
                break;
            }
            case kConditional: {
                s.where += " of branch 1";
                std::vector<QProg> branches;
                branches.emplace_back(QCircuit().append(X(1)));
                branches.push_back(std::move(s.prog));
                outer = QProg::make_conditional({{{0}, false}, {{}, true}}, std::move(branches));
                break;
            }
            case kLoop:
                s.where += " of the body";
                outer = QProg::make_loop({1}, std::move(s.prog));
                break;
        }
        s.prog = std::move(outer);
    }
    s.where += " of the program";
    return s;
}

// The conditional and loop parts in program order with their conditions
// (plain programs read in place), and how many gates the program holds.
struct Skeleton {
    std::vector<std::string> parts;
    std::size_t gates = 0;
};

Skeleton skeleton(const QProg& prog) {
    Skeleton s;
    s.gates = prog.expanded_gates(false).size();
    std::vector<std::pair<const QProg*, std::size_t>> pending{{&prog, 0}};
    while (!pending.empty()) {
        auto& [current, next] = pending.back();
        if (next == current->nodes().size()) {
            pending.pop_back();
            continue;
        }
        const auto* child = std::get_if<QProg>(&current->nodes()[next++]);
        if (child == nullptr) continue;
        if (child->kind() == PROG_CONDITIONAL) {
            std::string text = "if";
            for (const BranchExp& b : child->branch_exps())
                text += b.is_else ? " else" : " " + std::to_string(b.cbits.size()) + ":" + std::to_string(b.cbits[0]);
            s.parts.push_back(text);
        } else if (child->kind() == PROG_LOOP) {
            s.parts.push_back("while " + std::to_string(child->loop_condition()->at(0)));
        }
        pending.emplace_back(child, 0);
    }
    return s;
}

// The spine transpiled at level 0: the same parts in the same places and,
// without a chip, the same gates; on a chip, every two-qubit gate on an edge
// and SWAPs added: the CNOTs close the cycle 0-1-2-3-0, which no layout on a
// line holds, so every fourth plain level (one in twelve) routes its CNOT
// with a SWAP and swaps back after it.
void transpile_spine(std::size_t depth, const Edges& edges) {
    const Spine s = spine(depth, H(2));
    const QProg out = Transpiler().transpile(s.prog, edges, {}, 0, {});
    const Skeleton before = skeleton(s.prog), after = skeleton(out);
    EXPECT_EQ(after.parts, before.parts) << "depth " << depth;
    if (edges.empty()) {
        EXPECT_EQ(after.gates, before.gates) << "depth " << depth;
        return;
    }
    const TranspilationParameter param(edges, "default", "default", "default", "default", "default", "default", 0,
                                       {}, FidelityData());
    std::size_t swaps = 0, off_edge = 0;
    for (const QGate& g : out.expanded_gates(false)) {
        const QubitVector qs = g.qubits();
        swaps += g.gate_type() == GateType::SWAP;
        off_edge += qs.size() == 2 && param.chip_topology.distances.at(qs[0]).at(qs[1]) != 1;
    }
    EXPECT_GE(swaps, depth / 6) << "depth " << depth;
    EXPECT_EQ(off_edge, 0u) << "depth " << depth;
}

QProg measure_all(QProg p) {
    for (std::uint64_t q = 0; q < 5; ++q) p.append(QMeasure(q, ClassicalBitRef(q)));
    return p;
}

// Sets `bit` to `value` by reading qubit 4, which is 0 between such reads.
void set_bit(QProg& p, std::uint64_t bit, bool value) {
    if (value) p.append(X(4));
    p.append(QMeasure(4, ClassicalBitRef(bit)));
    if (value) p.append(X(4));
}

// `depth` random levels on qubits 0..3, each a plain program of random gates
// around the level below, which is drawn as a plain program, a conditional
// (the level below in its first branch or in its else branch; the other
// branch random gates or a branch on two bits) or a loop whose body clears
// its bit at the end, so that it runs once at most. The bit that decides
// whether the level below runs is set just before: mostly so that it runs,
// one time in four by reading a qubit just put through H, so that each path
// splits in two, one going deeper. Every qubit is read at the end.
QProg random_nested(std::mt19937_64& rng, std::size_t depth) {
    QProg prog = trtest::random_program(rng, 4, 3);
    for (std::size_t level = 0; level < depth; ++level) {
        const std::uint64_t bit = rng() % 4;
        QProg outer = trtest::random_program(rng, 4, 1 + rng() % 3);
        const unsigned kind = unsigned(rng() % 3);
        const bool in_else = kind == 1 && rng() % 3 == 0;  // the level below runs while the bit reads 0
        if (kind != 0) {
            if (rng() % 4 == 0) {
                outer.append(H(bit));
                outer.append(QMeasure(bit, ClassicalBitRef(bit)));
            } else {
                set_bit(outer, bit, !in_else);
            }
        }
        if (kind == 0) {
            outer.append(std::move(prog));
        } else if (kind == 1) {
            std::vector<BranchExp> exps = {{{bit}, false}};
            std::vector<QProg> bodies;
            bodies.push_back(std::move(prog));
            if (in_else) {
                exps.push_back({{}, true});
                bodies.insert(bodies.begin(), trtest::random_program(rng, 4, 2));
            } else if (rng() % 2) {
                // A branch on two bits, before or after the one on `bit`.
                exps.push_back({{(bit + 1) % 4, bit}, false});
                bodies.push_back(trtest::random_program(rng, 4, 2));
                if (rng() % 2) {
                    std::swap(exps[0], exps[1]);
                    std::swap(bodies[0], bodies[1]);
                }
            }
            outer.append(QProg::make_conditional(std::move(exps), std::move(bodies)));
        } else {
            set_bit(prog, bit, false);
            outer.append(QProg::make_loop({bit}, std::move(prog)));
        }
        outer.append(trtest::random_program(rng, 4, rng() % 3));
        prog = std::move(outer);
    }
    return measure_all(std::move(prog));
}

flowtest::Distribution outcomes(QProg p) {
    const QubitVector qs = p.qubits();
    const std::size_t width = std::size_t(*std::max_element(qs.begin(), qs.end())) + 1;
    return flowtest::OutcomeWalker(2).distribution(p, width, {0, 1, 2, 3, 4});
}

}  // namespace

TEST(DeepControlFlow, TenThousandLevelsOnTheMainThread) {
    in_child([] { transpile_spine(10000, {}); });
    in_child([] { transpile_spine(10000, trtest::line_edges(4)); });
}

TEST(DeepControlFlow, TwoThousandLevelsOnASmallStack) {
    in_child([] {
        support::on_small_stack(support::kSmallStack, [] {
            transpile_spine(2000, {});
            transpile_spine(2000, trtest::line_edges(4));
        });
    });
}

TEST(DeepControlFlow, RandomNestingKeepsItsOutcomes) {
    struct Setup {
        const char* name;
        Edges edges;
        unsigned level;
        std::vector<std::string> basic;
    };
    const std::vector<Setup> setups = {
        {"no chip, level 1", {}, 1, {}},
        {"line of 5, level 1", trtest::line_edges(5), 1, {}},
        {"grid 3x3, level 2, CNOT+U3", trtest::grid_edges(3, 3), 2, {"CNOT", "U3"}},
    };
    std::mt19937_64 rng(2718);
    for (std::size_t depth : {30, 45, 60}) {
        const QProg source = random_nested(rng, depth);
        const flowtest::Distribution expected = outcomes(source);
        for (const Setup& s : setups) {
            const QProg out = Transpiler().transpile(source, s.edges, {}, s.level, s.basic);
            flowtest::expect_same_distribution(expected, outcomes(out),
                                               "depth " + std::to_string(depth) + ", " + s.name);
        }
    }
}

TEST(DeepControlFlow, KrausRefusalNamesItsPlace) {
    // Depths 2 to 7 put the innermost program under each kind of level, just
    // below the root and below others (one level is a plain program without
    // parts, refused by the DAG alone); 10,000 levels name a place of some
    // 250,000 characters.
    const KrausOp kraus({1}, {{1, 0, 0, 1}});
    const auto check = [&](std::size_t depth) {
        const Spine s = spine(depth, kraus);
        EXPECT_EQ(runtime_error_text([&] { Transpiler().transpile(s.prog, {}, {}, 2, {}); }),
                  "DAGQCircuit.from_qprog: unsupported node in program. node=Kraus, position=" +
                      std::to_string(s.position) + ", where=" + s.where + ".")
            << "depth " << depth;
    };
    for (std::size_t depth = 2; depth <= 7; ++depth) check(depth);
    EXPECT_EQ(spine(3, kraus).where,
              "node 1 of the body of branch 1 of the conditional at node 1 of the program");
    in_child([&] { check(10000); });
}
