/*
 * Exercises QGate, the gate value, through construction from a gate kind or from an oracle matrix,
 * copying and moving, the control overloads and the dagger flag. A kind gives the gate its name
 * through a kind-to-name lookup. qubits() lists controls before targets. Oracle gates keep their
 * targets in the order given and must carry a matrix sized to them. Refusals are checked through
 * capture_failure, which reports whether the expected exception was thrown, its message and the
 * text written to stderr before it.
 */
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "gates/GateTestSupport.h"

namespace {

using Tavro3::GateType;
using Tavro3::MatrixXcd;
using Tavro3::QGate;
using Tavro3::QubitVector;
using gate_tests::capture_failure;

// Every field of a default gate is at its empty value; an oracle_matrix() of size 0 means an empty
// matrix, not a 1x1 one.
TEST(QGateConstruction, DefaultGate) {
    QGate g;
    EXPECT_EQ(g.name(), "unknown");
    EXPECT_EQ(g.gate_type(), GateType::GATE_UNDEFINED);
    EXPECT_FALSE(g.is_dagger());
    EXPECT_TRUE(g.qubits().empty());
    EXPECT_EQ(g.qubits_num(), 0u);
    EXPECT_TRUE(g.parameters().empty());
    EXPECT_EQ(g.oracle_matrix().size(), 0);
}

TEST(QGateConstruction, FromKindNamesAfterKind) {
    QGate h(GateType::H, {0}, {});
    EXPECT_EQ(h.name(), "H");
    EXPECT_EQ(h.target_qubits(), (QubitVector{0}));
    EXPECT_TRUE(h.control_qubits().empty());

    // The three-list constructor takes targets, then controls, then parameters, and qubits() puts
    // controls first, so target {3} with controls {1, 2} gives {1, 2, 3} and a count of 3.
    QGate rx(GateType::RX, {3}, {1, 2}, {0.5});
    EXPECT_EQ(rx.name(), "RX");
    EXPECT_EQ(rx.qubits(), (QubitVector{1, 2, 3}));
    EXPECT_EQ(rx.qubits_num(), 3u);
    EXPECT_EQ(rx.parameters(), (std::vector<double>{0.5}));
    // The two-list overload takes targets and parameters, so this gate has no controls and
    // qubits() is just {3}.
    EXPECT_EQ(QGate(GateType::RX, {3}, {0.5}).qubits(), (QubitVector{3}));

    // The constructors check no overlap of targets and controls; the builder does.
    EXPECT_NO_THROW(QGate(GateType::X, {1}, {1}, {}));
}

TEST(QGateConstruction, KindWithoutNameIsOutOfRange) {
    // None of these numbers has an entry in the kind-to-name lookup, so construction throws
    // std::out_of_range with the lookup's own message instead of building an unnamed gate.
    for (int number : {14, 40, 59, -3}) {
        try {
            QGate g(static_cast<GateType>(number), {0}, {});
            ADD_FAILURE() << number;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
}

TEST(QGateConstruction, OracleFromMatrixBothArgumentOrders) {
    const MatrixXcd m = MatrixXcd::Identity(4, 4);
    // Matrix-then-qubits and qubits-then-matrix build the same ORACLE gate: the qubits become
    // targets, with no controls or parameters.
    for (const QGate& g : {QGate(m, QubitVector{0, 1}), QGate(QubitVector{0, 1}, m)}) {
        EXPECT_EQ(g.gate_type(), GateType::ORACLE);
        EXPECT_EQ(g.name(), "ORACLE");
        EXPECT_EQ(g.target_qubits(), (QubitVector{0, 1}));
        EXPECT_TRUE(g.control_qubits().empty());
        EXPECT_TRUE(g.parameters().empty());
        EXPECT_EQ(g.oracle_matrix(), m);
    }
    // A 1x1 matrix on no qubits passes the size check, since 2^0 = 1.
    EXPECT_NO_THROW(QGate(MatrixXcd::Identity(1, 1), QubitVector{}));
}

// The size check requires exactly 2^n x 2^n for n qubits; a 3x3 on one qubit
// and a 0x0 matrix are refused too.
TEST(QGateConstruction, OracleSizeCheckReportsLine44) {
    struct Case {
        Eigen::Index rows, cols;
        QubitVector qubits;
    } cases[] = {
        {4, 4, {0}}, {4, 8, {0, 1}}, {3, 3, {0}}, {0, 0, {}}, {0, 0, {0}},
        {2, 2, {}},  {8, 8, {0, 1}}, {5, 5, {0, 1}},
    };
    for (const auto& c : cases) {
        // Labels any failure with its case, for example "4x8 on 2".
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " on " << c.qubits.size());
        auto f = capture_failure<std::runtime_error>(
            [&] { QGate g(MatrixXcd::Identity(c.rows, c.cols), c.qubits); });
        // ASSERT ends the test at the first case that does not throw, so the message checks never
        // read an empty result.
        ASSERT_TRUE(f.thrown) << f.what;
        EXPECT_EQ(f.what, "Oracle gate arg error.");
        // The refusal is also written to stderr, naming the source file and the constructor,
        // before the exception is thrown.
        EXPECT_EQ(f.stderr_text, "QGate.cpp 44 Tavro3::QGate::QGate Oracle gate arg error.\n");
    }
}

TEST(QGateValues, CopyIsIndependent) {
    QGate a(MatrixXcd::Identity(2, 2), QubitVector{4});
    a.set_dagger(true);
    // Both copy construction and copy assignment onto a default gate carry over the oracle matrix
    // and the dagger flag.
    QGate b(a);
    QGate c;
    c = a;
    for (const QGate* g : {&b, &c}) {
        EXPECT_EQ(g->name(), "ORACLE");
        EXPECT_TRUE(g->is_dagger());
        EXPECT_EQ(g->target_qubits(), (QubitVector{4}));
        EXPECT_EQ(g->oracle_matrix(), MatrixXcd::Identity(2, 2));
    }
    // Adding a control to the copy leaves the original's controls empty, so the copies share no
    // qubit list.
    b.add_controls({1});
    EXPECT_TRUE(a.control_qubits().empty());
}

// A move takes everything over (so it can allocate nothing); the source keeps
// its kind and dagger flag and is left empty, and can be assigned again.
TEST(QGateValues, MoveTakesEverythingOver) {
    QGate a(GateType::U3, {2}, {1}, {0.1, 0.2, 0.3});
    a.set_dagger(true);
    QGate b(std::move(a));
    EXPECT_EQ(b.name(), "U3");
    EXPECT_EQ(b.parameters(), (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_EQ(b.qubits(), (QubitVector{1, 2}));
    EXPECT_TRUE(b.is_dagger());
    EXPECT_EQ(a.name(), "");  // NOLINT(bugprone-use-after-move): the source is left empty
    EXPECT_TRUE(a.qubits().empty());
    EXPECT_TRUE(a.parameters().empty());
    EXPECT_EQ(a.gate_type(), GateType::U3);
    EXPECT_TRUE(a.is_dagger());
    // Assigning a fresh gate into the moved-from source sets its name and qubits again.
    a = QGate(GateType::H, {4}, {});
    EXPECT_EQ(a.name(), "H");
    EXPECT_EQ(a.qubits(), (QubitVector{4}));

    // The oracle's targets keep their given order {2, 0} and are not sorted.
    QGate src(MatrixXcd::Identity(4, 4), QubitVector{2, 0});
    QGate moved(std::move(src));
    EXPECT_EQ(moved.oracle_matrix(), MatrixXcd::Identity(4, 4));
    EXPECT_EQ(moved.target_qubits(), (QubitVector{2, 0}));
    EXPECT_EQ(src.gate_type(), GateType::ORACLE);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(src.target_qubits().empty());
    EXPECT_EQ(src.oracle_matrix().size(), 0);

    QGate o(MatrixXcd::Identity(2, 2), QubitVector{0});
    QGate target(GateType::RX, {5}, {1}, {0.7});
    // Move assignment replaces the RX gate's kind, name, parameter and control with the oracle's,
    // leaving only target {0}.
    target = std::move(o);
    EXPECT_EQ(target.gate_type(), GateType::ORACLE);
    EXPECT_EQ(target.name(), "ORACLE");
    EXPECT_EQ(target.qubits(), (QubitVector{0}));
    EXPECT_TRUE(target.parameters().empty());
    EXPECT_EQ(target.oracle_matrix(), MatrixXcd::Identity(2, 2));
    EXPECT_EQ(o.name(), "");  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(o.qubits().empty());
    EXPECT_EQ(o.oracle_matrix().size(), 0);
}

TEST(QGateControl, ListOverloadReplacesAndLeavesSource) {
    QGate g(GateType::H, {0}, {5}, {});
    // control() with a list returns a copy whose controls are replaced, not extended: {5} becomes
    // {2, 3}, and g keeps {5}.
    QGate c = g.control(QubitVector{2, 3});
    EXPECT_EQ(c.control_qubits(), (QubitVector{2, 3}));
    EXPECT_EQ(g.control_qubits(), (QubitVector{5}));
}

TEST(QGateControl, OneQubitOverload) {
    QGate g(GateType::H, {0}, {4, 5}, {});
    // The one-qubit overload likewise replaces both existing controls, leaving only {7}.
    EXPECT_EQ(g.control(7).control_qubits(), (QubitVector{7}));
    try {
        // A control equal to the gate's first target throws instead of returning a gate.
        g.control(Tavro3::Qubit{0});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Control error!!!!");
    }
    // Tests the first target only, not the kind.
    QGate m(GateType::Measure, {1}, {});
    EXPECT_EQ(m.control(2).control_qubits(), (QubitVector{2}));
    // A gate without targets has no first target to compare with.
    EXPECT_EQ(QGate().control(3).control_qubits(), (QubitVector{3}));
}

TEST(QGateControl, KindsFrom55RefuseControlLists) {
    // Each of these kinds refuses a control list, and the message names the kind as spelled here.
    const std::pair<GateType, const char*> cases[] = {{GateType::BARRIER, "BARRIER"},
                                                      {GateType::Measure, "Measure"},
                                                      {GateType::ECHO, "ECHO"},
                                                      {GateType::IDLE, "IDLE"}};
    for (const auto& [type, name] : cases) {
        QGate g(type, {0}, {});
        const std::string expected = std::string("Gate ") + name + " not support control.";
        auto f = capture_failure<std::runtime_error>([&] { g.control(QubitVector{1}); });
        EXPECT_EQ(f.what, expected);
        EXPECT_EQ(f.stderr_text, "");  // no report line
        // set_controls refuses with the same message and leaves the controls empty.
        f = capture_failure<std::runtime_error>([&] { g.set_controls(QubitVector{1}); });
        EXPECT_EQ(f.what, expected);
        EXPECT_TRUE(g.control_qubits().empty());
        // add_controls checks nothing.
        g.add_controls({3});
        EXPECT_EQ(g.control_qubits(), (QubitVector{3}));
    }
}

TEST(QGateControl, SetAndAddControlsWorkInPlace) {
    QGate g(GateType::X, {0}, {2}, {});
    // add_controls appends only qubits not already present, so adding {1, 1, 2} to {2} gives {2,
    // 1}, and it returns the same gate for chaining.
    QGate& same = g.add_controls({1, 1, 2});
    EXPECT_EQ(&same, &g);
    EXPECT_EQ(g.control_qubits(), (QubitVector{2, 1}));
    // set_controls replaces the whole list and also returns the gate itself.
    EXPECT_EQ(&g.set_controls({7}), &g);
    EXPECT_EQ(g.control_qubits(), (QubitVector{7}));
}

TEST(QGateDagger, CopyAndInPlace) {
    QGate g(GateType::T, {0}, {});
    // dagger() returns a toggled copy, so daggering that copy again gives false; dagger_in_place
    // toggles g itself.
    QGate d = g.dagger();
    EXPECT_TRUE(d.is_dagger());
    EXPECT_FALSE(g.is_dagger());
    EXPECT_FALSE(d.dagger().is_dagger());
    EXPECT_EQ(&g.dagger_in_place(), &g);
    EXPECT_TRUE(g.is_dagger());
    g.dagger_in_place();
    EXPECT_FALSE(g.is_dagger());
    // set_dagger sets the flag rather than toggling it, so setting true twice leaves it true.
    EXPECT_TRUE(g.set_dagger(true).is_dagger());
    EXPECT_TRUE(g.set_dagger(true).is_dagger());
}

}  // namespace
