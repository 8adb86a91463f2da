// Freeing nested circuits and programs while no allocation can succeed: the
// destructors and move assignments take nests of any depth and shape apart
// without asking for memory, so they neither abort nor crash, and every
// block the nest held is given back.
//
// This executable replaces the global operator new and delete (every form)
// with ones that count the blocks and bytes alive and can refuse memory
// (CountingAllocator.h); so it is a test executable of its own. Each case runs in a child process, so
// that an abort or a crash fails the case instead of ending the run, on a
// thread with a small stack.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "circuit/no_memory/CountingAllocator.h"
#include "support/InChild.h"
#include "support/SmallStack.h"

using namespace Tavro3;
using namespace no_memory;

namespace {

// Levels of the deep cases: deep enough that a teardown that handles a
// refused allocation one level deeper each time overflows even the main
// thread's stack, small enough to build in a second under AddressSanitizer.
constexpr int kDeep = 100000;
// Each case runs on a thread with a small stack, where a teardown recursing
// once per level overflows within a few thousand levels (AddressSanitizer's
// runtime and larger frames want more room).
constexpr std::size_t kSmallStack = (support::kAddressSanitizer ? 256 : 64) * 1024;

QGate gate(int i) { return QGate(GateType::H, {Qubit(i % 3)}, {}); }

// A chain of `levels` circuits; each level holds the level below, then a
// gate ("nested first"), or the other way round.
QCircuit circuit_chain(int levels, bool nested_first = true) {
    QCircuit circuit;
    circuit.append(gate(0));
    for (int level = 1; level < levels; ++level) {
        QCircuit outer;
        if (!nested_first) outer.append(gate(level));
        outer.append(std::move(circuit));
        if (nested_first) outer.append(gate(level));
        circuit = std::move(outer);
    }
    return circuit;
}

// A chain whose levels also hold a small controlled block and an empty
// circuit with room reserved; every third level is daggered.
QCircuit circuit_mixed(int levels) {
    QCircuit circuit;
    for (int level = 0; level < levels; ++level) {
        QCircuit outer;
        QCircuit small;
        small.append(gate(level)).append(gate(level + 1)).control({Qubit(3)});
        outer.append(std::move(small));
        outer.append(std::move(circuit));
        outer.append(gate(level));
        outer.append(QCircuit(2));
        if (level % 3 == 0) outer.dagger_in_place();
        circuit = std::move(outer);
    }
    return circuit;
}

// `width` blocks side by side, each a chain of `levels`.
QCircuit circuit_wide(int width, int levels) {
    QCircuit circuit;
    for (int i = 0; i < width; ++i) circuit.append(circuit_chain(levels, i % 2 == 0));
    return circuit;
}

// A complete binary tree: each circuit holds its left subtree, a gate and
// its right subtree.
QCircuit circuit_tree(int depth) {
    QCircuit circuit;
    circuit.append(gate(depth));
    if (depth > 0) {
        circuit.append(circuit_tree(depth - 1));
        circuit.append(gate(depth));
        circuit.append(circuit_tree(depth - 1));
    }
    return circuit;
}

// A chain of programs, each level holding the level below, then a gate.
// Each level starts as a copy of an empty program, which reserves no room
// (a new program reserves room for 2,000 nodes, slow to take and give back
// a hundred thousand times under AddressSanitizer).
QProg program_chain(int levels) {
    QProg empty;
    empty.release_spare_capacity();
    QProg prog(empty);
    prog.append(gate(0));
    for (int level = 1; level < levels; ++level) {
        QProg outer(empty);
        outer.append(std::move(prog));
        outer.append(gate(level));
        prog = std::move(outer);
    }
    prog.release_spare_capacity();
    return prog;
}

// A chain of programs of every kind: loops, conditionals of two branches
// (the level below and a small program), and plain levels holding a short
// chain of circuits beside the level below.
QProg program_mixed(int levels) {
    QProg prog;
    prog.append(gate(0));
    for (int level = 1; level < levels; ++level) {
        QProg outer;
        switch (level % 3) {
            case 0: outer = QProg::make_loop({0}, std::move(prog)); break;
            case 1: {
                std::vector<QProg> branches;
                branches.push_back(std::move(prog));
                branches.emplace_back(QCircuit().append(gate(level)));
                outer = QProg::make_conditional({BranchExp{{0}, false}, BranchExp{{}, true}}, std::move(branches));
                break;
            }
            default:
                outer.append(std::move(prog));
                outer.append(circuit_chain(4));
                outer.append(gate(level));
        }
        outer.release_spare_capacity();
        prog = std::move(outer);
    }
    return prog;
}

// A program holding a deep chain of circuits, beside a deep chain of programs.
QProg program_of_circuits(int levels) {
    QProg prog(circuit_chain(levels));
    prog.append(program_chain(levels / 10));
    prog.release_spare_capacity();
    return prog;
}

struct Case {
    std::string name;
    // Builds a nest, then takes it apart inside a NoMemory scope.
    std::function<void()> build_and_free;
};

// Frees what `build` returns by destroying it.
template <class Build>
std::function<void()> destroyed(Build build) {
    return [build] {
        std::optional<decltype(build())> nest(build());
        NoMemory none;
        nest.reset();
    };
}

// Frees what `build` returns by moving what `build_small` returns over it,
// then destroys both.
template <class Build, class BuildSmall>
std::function<void()> assigned_over(Build build, BuildSmall build_small) {
    return [build, build_small] {
        std::optional<decltype(build())> target(build());
        std::optional<decltype(build())> small(build_small());
        NoMemory none;
        *target = std::move(*small);
        target.reset();
        small.reset();
    };
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ReleaseWithoutMemory : public ::testing::TestWithParam<Case> {};

// The names that new circuits and programs take are counted in a table that
// grows on first use; it is filled before the counts are taken.
void fill_lazy_tables() {
    QProg warm(circuit_chain(2));
}

TEST(ReleaseWithoutMemorySetup, RefusedAllocationsThrowAndCountingBalances) {
    fill_lazy_tables();
    const std::int64_t blocks = g_live_blocks, bytes = g_live_bytes;
    auto* held = new std::vector<int>(1000);
    EXPECT_EQ(g_live_blocks.load() - blocks, 2);
    EXPECT_EQ(g_live_bytes.load() - bytes, std::int64_t(sizeof(std::vector<int>) + 1000 * sizeof(int)));
    delete held;
    EXPECT_EQ(g_live_blocks.load(), blocks);
    EXPECT_EQ(g_live_bytes.load(), bytes);
    bool threw = false;
    {
        NoMemory none;
        try {
            std::vector<int> refused(10);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
    }
    EXPECT_TRUE(threw);
}

TEST_P(ReleaseWithoutMemory, FreesEverythingWithoutAskingForMemory) {
    const std::function<void()>& build_and_free = GetParam().build_and_free;
    support::in_child([&build_and_free] {
        fill_lazy_tables();
        const std::int64_t blocks = g_live_blocks, bytes = g_live_bytes, refused = g_refused;
        support::on_small_stack(kSmallStack, build_and_free);
        // Read before any expectation, whose failure report takes memory.
        const std::int64_t asked = g_refused - refused, left_blocks = g_live_blocks - blocks,
                           left_bytes = g_live_bytes - bytes;
        EXPECT_EQ(asked, 0) << "the teardown asked for memory";
        EXPECT_EQ(left_blocks, 0) << "blocks left allocated";
        EXPECT_EQ(left_bytes, 0) << "bytes left allocated";
    });
}

INSTANTIATE_TEST_SUITE_P(
    Nests, ReleaseWithoutMemory,
    ::testing::Values(
        Case{"CircuitChain1000", destroyed([] { return circuit_chain(1000); })},
        Case{"CircuitChainDeep", destroyed([] { return circuit_chain(kDeep); })},
        Case{"CircuitChainNestedLast", destroyed([] { return circuit_chain(kDeep, false); })},
        Case{"CircuitMixed", destroyed([] { return circuit_mixed(kDeep / 4); })},
        Case{"CircuitWide", destroyed([] { return circuit_wide(1000, 100); })},
        Case{"CircuitTree", destroyed([] { return circuit_tree(14); })},
        Case{"ProgramChain1000", destroyed([] { return program_chain(1000); })},
        Case{"ProgramChainDeep", destroyed([] { return program_chain(kDeep); })},
        Case{"ProgramMixed", destroyed([] { return program_mixed(kDeep / 4); })},
        Case{"ProgramOfCircuits", destroyed([] { return program_of_circuits(kDeep); })},
        Case{"CircuitAssignedOver",
             assigned_over([] { return circuit_chain(kDeep); }, [] { return circuit_chain(3); })},
        Case{"ProgramAssignedOver",
             assigned_over([] { return program_chain(kDeep); }, [] { return program_chain(3); })}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
