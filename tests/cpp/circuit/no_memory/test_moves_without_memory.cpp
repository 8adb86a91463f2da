// Moving gates, circuits and programs asks for no memory, so the node arrays
// that grow by moving them fail cleanly when memory runs out: the operation
// throws std::bad_alloc and the objects it read or changed are as they were.
// Each failure case is tried with the allocator refusing from every
// allocation index on, in a child process, so that an abort (an exception
// leaving a noexcept move) fails the case instead of ending the run.
#include <gtest/gtest.h>

#include <cstdint>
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
#include "support/InChild.h"

using namespace Tavro3;
using namespace no_memory;

namespace {

static_assert(std::is_nothrow_move_constructible_v<QGate> && std::is_nothrow_move_assignable_v<QGate>);
static_assert(std::is_nothrow_move_constructible_v<CircuitNode> && std::is_nothrow_move_assignable_v<CircuitNode>);
static_assert(std::is_nothrow_move_constructible_v<ProgNode> && std::is_nothrow_move_assignable_v<ProgNode>);

// Text of everything a value holds (the qubit caches aside), to compare a
// value before and after a failed call.
void describe_to(std::ostream& out, const QGate& g) {
    out << g.name() << '/' << int(g.gate_type()) << (g.is_dagger() ? "+" : "") << '[';
    for (Qubit q : g.control_qubits()) out << 'c' << q << ' ';
    for (Qubit q : g.target_qubits()) out << q << ' ';
    for (double p : g.parameters()) out << p << ' ';
    out << "m" << g.oracle_matrix().size() << ']';
}

void describe_to(std::ostream& out, const KrausOp& k) {
    out << "kraus" << k.qubits().size() << 'x' << k.kraus_matrices().size();
}

void describe_to(std::ostream& out, const QMeasure& m) { out << "measure" << m.qubit() << ':' << m.cbit().index; }

void describe_to(std::ostream& out, const std::vector<QGate>& gates) {
    for (const QGate& g : gates) describe_to(out, g);
}

void describe_to(std::ostream& out, const QCircuit& c) {
    out << c.name() << "{n" << c.nesting_depth() << " d" << c.dagger_count() << ':';
    for (const auto& s : c.dagger_segments()) out << s.count << (s.dagger ? "+" : "-") << ' ';
    out << "b:";
    for (const auto& b : c.control_blocks()) {
        out << b.count << '(';
        for (Qubit q : b.controls) out << q << ' ';
        out << ')';
    }
    out << "c:";
    for (Qubit q : c.control_qubits()) out << q << ' ';
    for (const auto& node : c.nodes()) std::visit([&out](const auto& v) { describe_to(out, v); }, node);
    out << '}';
}

void describe_to(std::ostream& out, const QProg& p) {
    out << p.name() << "{n" << p.nesting_depth() << " k" << p.kind() << ':';
    for (const auto& node : p.nodes()) std::visit([&out](const auto& v) { describe_to(out, v); }, node);
    out << '}';
}

template <class T>
std::string describe(const T& value) {
    std::ostringstream out;
    describe_to(out, value);
    return out.str();
}

std::string describe_node(const ProgNode& node) {
    return std::visit([](const auto& v) { return describe(v); }, node);
}

QGate u3(Qubit target, Qubit control) { return QGate(GateType::U3, {target}, {control}, {0.1, 0.2, 0.3}); }

// Three levels of circuits, each with gates that carry controls and
// parameters, a control block on part of the nodes (so a dagger first moves
// the controls onto the nodes) and a daggered inner level.
QCircuit nested_circuit() {
    QCircuit inner;
    inner.append(u3(0, 1)).append(QGate(GateType::CNOT, {0, 2}, {})).append(u3(2, 0));
    inner.dagger_in_place();
    QCircuit middle;
    middle.append(u3(1, 2)).append(std::move(inner));
    middle.control({5});
    middle.append(QGate(GateType::RX, {3}, {0.7}));
    QCircuit outer;
    outer.append(QGate(GateType::H, {4}, {})).append(std::move(middle)).append(u3(4, 3));
    outer.control({6});
    outer.append(QGate(GateType::CZ, {3, 4}, {}));
    return outer;
}

// A plain program around the nested circuit, with a measurement, a Kraus
// node and a nested program, holding no spare room.
QProg nested_program() {
    QProg inner;
    inner.append(u3(2, 3)).append(nested_circuit());
    QProg prog;
    prog.append(QGate(GateType::H, {0}, {})).append(nested_circuit()).append(std::move(inner));
    prog.append(KrausOp({1}, {KrausMatrix(4, {1.0, 0.0})}));
    prog.append(QMeasure(0, ClassicalBitRef(0)));
    prog.release_spare_capacity();  // so that appending grows the node array
    return prog;
}

// Runs `operation` with the allocator refusing from allocation n on, for
// n = 0, 1, 2, ... until a run is not refused. Each refused run must throw
// std::bad_alloc and leave `object` as it was; the run that is not refused
// must succeed. Returns the number of refused runs.
template <class T>
int fail_at_every_allocation(T& object, const std::function<void(T&)>& operation) {
    const std::string before = describe(object);
    for (std::int64_t granted = 0;; ++granted) {
        bool threw = false;
        bool refused = false;
        {
            FailFromAllocation fail(granted);
            try {
                operation(object);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            refused = fail.refused();
        }
        if (!refused) {
            EXPECT_FALSE(threw) << "bad_alloc without a refused allocation";
            return int(granted);
        }
        EXPECT_TRUE(threw) << "allocation " << granted << " was refused, yet the call returned";
        EXPECT_EQ(describe(object), before) << "changed by a call failing at allocation " << granted;
        if (::testing::Test::HasFailure()) return int(granted);
    }
}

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
