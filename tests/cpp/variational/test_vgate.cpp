// Variational gates: construction, feeding, text, re-indexing and the factories.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Variational/Parameter.h"
#include "Variational/ParamExpression.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumGate.h"

using namespace Tavro3;
using OMCParamSystem::ParamExpression;

namespace {

// The fixture holds a two-element Parameter, expressions a and b over elements 0 and 1, and values
// 0.3 and -1.1 that each test binds itself.
struct TwoElements : ::testing::Test {
    void SetUp() override { p->set_dims({2}); }
    std::shared_ptr<Parameter> p = Parameter::create();
    ParamExpression a{p, 0};
    ParamExpression b{p, 1};
    double values[2] = {0.3, -1.1};
};

}  // namespace

// With an empty list the gate is fixed: it keeps the wrapped gate's type and ignores the builder's
// RX. Feeding returns a gate of the same type and targets.
TEST(VariationalGate, FixedGateKeepsItsOwnTypeAndIgnoresTheBuilderType) {
    VariationalQuantumGate g(H(2), {}, GateType::RX);
    EXPECT_EQ(g.gate_type(), GateType::H);
    EXPECT_FALSE(g.is_variational());
    EXPECT_EQ(g.parameter(), nullptr);
    EXPECT_EQ(g.feed().gate_type(), GateType::H);
    EXPECT_EQ(g.feed().target_qubits(), QubitVector{2});
}

// A non-empty list of plain numbers makes the gate variational with the builder's type (RY over an
// RX base), with no Parameter and no placeholders. Feeding uses the list's 1.25 in place of the
// base angle 0.5.
TEST(VariationalGate, NumbersOnlyListIsVariationalWithoutParameter) {
    VariationalQuantumGate g(RX(0, 0.5), {1.25}, GateType::RY);
    EXPECT_TRUE(g.is_variational());
    EXPECT_EQ(g.gate_type(), GateType::RY);
    EXPECT_EQ(g.parameter(), nullptr);
    EXPECT_TRUE(g.placeholders().empty());
    EXPECT_EQ(g.feed().parameters(), std::vector<double>{1.25});
}

TEST(VariationalGate, FeedingWithoutListKeepsTheGatesOwnAngle) {
    VariationalQuantumGate g(RX(1, 0.75));
    EXPECT_EQ(g.feed().parameters(), std::vector<double>{0.75});
}

// The gate takes p and every element its expression uses. Once bound, feed evaluates 2*0.3 +
// (-1.1) = -0.5.
TEST_F(TwoElements, FeedingEvaluatesExpressionsAgainstTheBoundValues) {
    VariationalQuantumGate g = RY(3, a * 2.0 + b);
    EXPECT_EQ(g.gate_type(), GateType::RY);
    EXPECT_EQ(g.parameter(), p);
    EXPECT_EQ(g.placeholders(), (std::set<std::size_t>{0, 1}));
    p->bind(values);
    const QGate fed = g.feed();
    EXPECT_EQ(fed.name(), "RY");
    EXPECT_EQ(fed.target_qubits(), QubitVector{3});
    ASSERT_EQ(fed.parameters().size(), 1u);
    EXPECT_DOUBLE_EQ(fed.parameters()[0], 2 * 0.3 - 1.1);
}

// Each list entry yields one angle: a gives 0.3 and the number 0.5 passes through. So the fed RZ
// carries two angles alongside the base's dagger, control and target.
TEST_F(TwoElements, FeedingKeepsDaggerControlsAndTakesOneAngleForEveryEntry) {
    QGate base = RZ(1, 0.0).control({0}).dagger();
    VariationalQuantumGate g(base, {a, 0.5}, GateType::RZ);
    p->bind(values);
    const QGate fed = g.feed();
    EXPECT_TRUE(fed.is_dagger());
    EXPECT_EQ(fed.control_qubits(), QubitVector{0});
    EXPECT_EQ(fed.target_qubits(), QubitVector{1});
    EXPECT_EQ(fed.name(), "RZ");
    EXPECT_EQ(fed.parameters(), (std::vector<double>{0.3, 0.5}));
}

// The fed gate keeps the wrapped gate's own name, also one that is not its
// kind's name (a default gate is named "unknown").
TEST_F(TwoElements, FeedingKeepsTheWrappedGatesName) {
    // The fed gate's type also comes from the wrapped gate, here GATE_UNDEFINED, not the builder's
    // RX.
    VariationalQuantumGate g(QGate(), {a}, GateType::RX);
    p->bind(values);
    const QGate fed = g.feed();
    EXPECT_EQ(fed.name(), "unknown");
    EXPECT_EQ(fed.gate_type(), GateType::GATE_UNDEFINED);
    EXPECT_EQ(fed.parameters(), std::vector<double>{0.3});
}

// Mixing expressions over two different Parameters throws from the constructor, and FAIL catches
// the case where the gate is built anyway.
TEST_F(TwoElements, ExpressionsOverTwoParametersAreRefused) {
    auto other = Parameter::create();
    other->set_dims({1});
    ParamExpression c(other, 0);
    try {
        VariationalQuantumGate g(RX(0, 0.0), {a, c}, GateType::RX);
        FAIL() << "built";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     " VariationalQuantumGate: the mutalbe params has different parameter.\n");
    }
}

// remap moves placeholders onto the target Parameter, so {0→4, 1→2} turns a+b into elements 4 and
// 2. It feeds v[4] + v[2] = 1 + 10 = 11.
TEST_F(TwoElements, RemapRenumbersPlaceholdersOntoTheNewParameter) {
    auto target = Parameter::create();
    target->set_dims({5});
    VariationalQuantumGate g = RX(0, a + b);
    VariationalQuantumGate r = g.remap(target, {{0, 4}, {1, 2}});
    EXPECT_EQ(r.parameter(), target);
    EXPECT_EQ(r.placeholders(), (std::set<std::size_t>{2, 4}));
    EXPECT_EQ(r.gate_type(), GateType::RX);
    double v[5] = {0, 0, 10, 0, 1};
    target->bind(v);
    EXPECT_DOUBLE_EQ(r.feed().parameters()[0], 11.0);
}

// The to_string argument sets the digits after the point: 8 gives 1.00000000 and 2 gives 0.50. CP
// prints as CR and RPHI as RPhi. Controls and dagger wrap the gate line in blocks, with CONTROL
// outermost.
TEST(VariationalGate, TextForms) {
    EXPECT_EQ(VariationalQuantumGate(H(3)).to_string(8), "H q[3]\n");
    const QGate cp(GateType::CP, {0, 1}, {1.0});
    EXPECT_EQ(VariationalQuantumGate(cp).to_string(8), "CR q[0],q[1],(1.00000000)\n");
    const QGate rphi(GateType::RPHI, {2}, {0.5, 0.25});
    EXPECT_EQ(VariationalQuantumGate(rphi).to_string(2), "RPhi q[2],(0.50,0.25)\n");
    const QGate rx = RX(1, 0.5).control({0}).dagger();
    EXPECT_EQ(VariationalQuantumGate(rx).to_string(8),
              "CONTROL q[0]\nDAGGER\nRX q[1],(0.50000000)\nENDDAGGER\nENDCONTROL\n");
}

// Expressions print as Param with coordinates, while numbers follow the precision, here 3 digits.
TEST_F(TwoElements, TextOfExpressionsAndNumbers) {
    VariationalQuantumGate g(RX(0, 0.0), {a, 0.5}, GateType::RX);
    EXPECT_EQ(g.to_string(3), "RX q[0],(Param([0]),0.500)\n");
}

// The plain factories return ordinary QGates with one target, no controls, one angle for rotations
// and none for X, Y and Z.
TEST(VariationalGate, PlainFactories) {
    const QGate ry = RY(4, 0.5);
    EXPECT_EQ(ry.name(), "RY");
    EXPECT_EQ(ry.gate_type(), GateType::RY);
    EXPECT_EQ(ry.target_qubits(), QubitVector{4});
    EXPECT_TRUE(ry.control_qubits().empty());
    EXPECT_EQ(ry.parameters(), std::vector<double>{0.5});
    EXPECT_EQ(RZ(1, -2.0).name(), "RZ");
    EXPECT_EQ(X(0).name(), "X");
    EXPECT_EQ(Y(0).name(), "Y");
    EXPECT_EQ(Z(0).name(), "Z");
    EXPECT_TRUE(Z(0).parameters().empty());
}
