// Moving gates, circuits and programs asks for no memory, so the node arrays
// that grow by moving them fail cleanly when memory runs out: the operation
// throws std::bad_alloc and the objects it read or changed are as they were.
// Each failure case is tried with the allocator refusing from every
// allocation index on, in a child process, so that an abort (an exception
// leaving a noexcept move) fails the case instead of ending the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "circuit/no_memory/CountingAllocator.h"
#include "circuit/no_memory/EveryAllocation.h"
#include "circuit/no_memory/SampleValues.h"
#include "circuit/no_memory/ValueText.h"
#include "support/InChild.h"

using namespace Tavro3;
using namespace no_memory;

namespace {

static_assert(std::is_nothrow_move_constructible_v<QGate> && std::is_nothrow_move_assignable_v<QGate>);
static_assert(std::is_nothrow_move_constructible_v<CircuitNode> && std::is_nothrow_move_assignable_v<CircuitNode>);
static_assert(std::is_nothrow_move_constructible_v<ProgNode> && std::is_nothrow_move_assignable_v<ProgNode>);

TEST(MovesWithoutMemory, EveryNodeKindMovesWithoutAskingForMemory) {
    support::in_child([] {
        ProgNodes nodes;
        nodes.emplace_back(std::in_place_index<0>, u3(3, 1));
        nodes.emplace_back(std::in_place_index<0>, QGate(MatrixXcd::Identity(4, 4), QubitVector{0, 2}));
        nodes.emplace_back(std::in_place_index<1>, nested_circuit());
        nodes.emplace_back(std::in_place_index<2>, KrausOp({1, 2}, {KrausMatrix(16, {0.5, 0.0})}));
        nodes.emplace_back(std::in_place_index<3>, QMeasure(4, ClassicalBitRef(2)));
        nodes.emplace_back(std::in_place_index<4>, nested_program());
        for (ProgNode& node : nodes) {
            const std::string before = describe_node(node);
            ProgNode target(std::in_place_index<0>, u3(7, 8));
            const std::int64_t refused = g_refused;
            {
                NoMemory none;
                ProgNode moved(std::move(node));
                target = std::move(moved);
                node = std::move(target);
            }
            EXPECT_EQ(g_refused - refused, 0) << "a move asked for memory: " << before;
            EXPECT_EQ(describe_node(node), before);
        }
    });
}

// A gate's matrix, parameters and qubit lists are taken over by a move, not
// copied: the storage that the source held is the storage the target holds
// (a copy would allocate, which the refusing allocator above catches only
// where it also refuses the malloc family).
TEST(MovesWithoutMemory, AGatesStorageMovesOver) {
    QGate source(MatrixXcd::Identity(8, 8), QubitVector{0, 1, 2});
    const auto* matrix = source.oracle_matrix().data();
    QGate constructed(std::move(source));
    EXPECT_EQ(constructed.oracle_matrix().data(), matrix);
    QGate assigned = u3(7, 8);
    assigned = std::move(constructed);
    EXPECT_EQ(assigned.oracle_matrix().data(), matrix);
    EXPECT_EQ(assigned.oracle_matrix(), MatrixXcd::Identity(8, 8));
}

// Eigen's matrices come from the malloc family, which is refused like
// operator new: a matrix copied where it should move is caught.
TEST(MovesWithoutMemory, MatricesAreRefusedLikeEveryOtherAllocation) {
    if (!g_malloc_refused) GTEST_SKIP() << "the sanitizer's malloc is not replaced";
    void* block = nullptr;
    bool threw = false;
    {
        NoMemory none;
        block = std::malloc(64);
        try {
            MatrixXcd m(8, 8);
            m.setZero();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
    }
    EXPECT_EQ(block, nullptr);
    std::free(block);
    EXPECT_TRUE(threw);
}

// Growing an array of gates moves them into the new block: with every
// allocation index refused in turn, the push fails cleanly or succeeds.
TEST(MovesWithoutMemory, GateArrayGrowthFailsCleanly) {
    support::in_child([] {
        std::vector<QGate> gates{u3(0, 1), u3(1, 2), QGate(GateType::CNOT, {0, 2}, {}), u3(2, 0)};
        gates.shrink_to_fit();
        const QGate extra = u3(3, 4);
        const int refused = fail_at_every_allocation<std::vector<QGate>>(
            gates, [&](std::vector<QGate>& v) { v.push_back(extra); });
        EXPECT_GE(refused, 2) << "the new block and the new gate's lists were never refused";
        EXPECT_EQ(gates.size(), 5u);
    });
}

// A program appended by moving it is given back when the node array cannot
// grow; the program appended to keeps its nodes and depth.
TEST(MovesWithoutMemory, ProgramTakenOverComesBackWhenAppendFails) {
    support::in_child([] {
        QProg prog;
        prog.append(QGate(GateType::H, {0}, {}));
        prog.release_spare_capacity();
        QProg nested = nested_program();
        const std::string prog_before = describe(prog), nested_before = describe(nested);
        bool threw = false;
        {
            NoMemory none;
            try {
                prog.append(std::move(nested));
            } catch (const std::bad_alloc&) {
                threw = true;
            }
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(describe(prog), prog_before);
        EXPECT_EQ(describe(nested), nested_before);  // NOLINT(bugprone-use-after-move): given back
    });
}

struct Operation {
    std::string name;
    std::function<void(QCircuit&)> on_circuit;
    std::function<void(QProg&)> on_program;
    // The circuit to work on, when not the nested one.
    std::function<QCircuit()> build_circuit = nested_circuit;
};

// Two gates, no dagger yet: a dagger's one allocation is the new dagger run.
QCircuit plain_circuit() {
    QCircuit c;
    c.append(u3(0, 1)).append(QGate(GateType::CNOT, {0, 2}, {}));
    return c;
}

void PrintTo(const Operation& op, std::ostream* out) { *out << op.name; }

class FailingOperation : public ::testing::TestWithParam<Operation> {};

// Each operation on the nested circuit or program, with every allocation
// index refused in turn, throws bad_alloc and leaves its object as it was.
TEST_P(FailingOperation, ThrowsBadAllocAndLeavesTheObject) {
    const Operation& op = GetParam();
    support::in_child([&op] {
        int refused = 0;
        if (op.on_circuit) {
            QCircuit circuit = op.build_circuit();
            refused = fail_at_every_allocation(circuit, op.on_circuit);
        } else {
            QProg prog = nested_program();
            refused = fail_at_every_allocation(prog, op.on_program);
        }
        EXPECT_GT(refused, 0) << "no allocation was refused";
    });
}

INSTANTIATE_TEST_SUITE_P(
    NestedCircuit, FailingOperation,
    ::testing::Values(
        Operation{"Dagger", [](QCircuit& c) { QCircuit d = c.dagger(); }, {}},
        Operation{"DaggerInPlace", [](QCircuit& c) { c.dagger_in_place(); }, {}},
        Operation{"DaggerInPlaceWithoutControls", [](QCircuit& c) { c.dagger_in_place(); }, {}, plain_circuit},
        Operation{"ExpandedGates", [](QCircuit& c) { (void)c.expanded_gates(); }, {}},
        Operation{"Copy", [](QCircuit& c) { QCircuit copy(c); }, {}},
        Operation{"AppendCopy", [](QCircuit& c) { c.append(QCircuit(c)); }, {}},
        Operation{"ProgramAppendCopy", {}, [](QProg& p) { p.append(QProg(p)); }},
        Operation{"ProgramFlatten", {}, [](QProg& p) { (void)p.flatten(); }},
        Operation{"ProgramToCircuit", {}, [](QProg& p) { (void)p.to_circuit(); }},
        Operation{"ProgramExpandedGates", {}, [](QProg& p) { (void)p.expanded_gates(); }},
        Operation{"ProgramFlattenedNodes", {}, [](QProg& p) { (void)p.flattened_nodes(); }}),
    [](const ::testing::TestParamInfo<Operation>& info) { return info.param.name; });

}  // namespace
