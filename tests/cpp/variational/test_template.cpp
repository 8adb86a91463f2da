// Circuit templates: appending, parameters, circuit generation and derivative terms.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "Variational/DerivativeTerm.h"
#include "Variational/OrmelTemplate.h"
#include "Variational/Parameter.h"
#include "Variational/ParamExpression.h"
#include "Variational/VariationalGateFactories.h"
#include "VariationalTestSupport.h"
#include "support/ExpectThrow.h"

using namespace Tavro3;
using OMCParamSystem::ParamExpression;

namespace {

// Dense operator of a template's gates fed with the bound values, in act order.
vtest::Mat template_operator(std::size_t n, OrmelTemplate t) {
    // generate_circuit with false builds the forward circuit from the gates fed with the values
    // currently bound to the Parameter. t is a by-value copy, so the caller's template is not
    // touched.
    QCircuit c;
    t.generate_circuit(c, false);
    // Starting from the 2^n identity, each gate is multiplied on the left, so the first gate
    // applied ends rightmost: for gates g1, g2 the result is G2*G1.
    vtest::Mat m = ref::identity(std::size_t(1) << n);
    for (const auto& g : c.expanded_gates()) m = vtest::gate_operator(n, g) * m;
    return m;
}

// The expressions a, b and c over elements 0, 1 and 2 are built as members, before SetUp gives the
// Parameter its {3} shape.
struct ThreeElements : ::testing::Test {
    void SetUp() override { p->set_dims({3}); }
    std::shared_ptr<Parameter> p = Parameter::create();
    ParamExpression a{p, 0}, b{p, 1}, c{p, 2};
};

}  // namespace

// qubits reports each qubit once in ascending order, so qubits 2 and 0 give {0,2}. Appending a
// variational gate sets the template's parameter to that gate's.
TEST_F(ThreeElements, QubitsAreSortedAndDistinct) {
    OrmelTemplate t;
    t.append(H(2));
    t.append(RX(2, a));
    t.append(X(0));
    EXPECT_EQ(t.qubits(), (std::vector<Qubit>{0, 2}));
    EXPECT_EQ(t.size(), 3u);
    EXPECT_TRUE(t.has_variational());
    EXPECT_EQ(t.parameter(), p);
}

// Once a parameter is set, a second set_parameter is refused even for the same Parameter. reset
// clears the gates and the lock, but leaves qubits and placeholders as the checks below show.
TEST_F(ThreeElements, ParameterLockingAndReset) {
    OrmelTemplate t;
    t.set_parameter(p);
    EXPECT_EQ(runtime_error_text([&] { t.set_parameter(p); }),
              "OrmelTemplate : set_parameter , locked , please use reset() to unlock for reset "
              "parameter");
    t.append(RX(1, a + b));
    t.reset();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_FALSE(t.has_variational());
    EXPECT_EQ(t.qubits(), std::vector<Qubit>{1});  // kept by reset
    EXPECT_EQ(t.placeholders(), (std::set<std::size_t>{0, 1}));
    // After reset the same Parameter can be set again without throwing.
    t.set_parameter(p);
}

// A refused append throws before the gate is stored, so size and qubits stay those of the first
// gate; qubits 1 and 3 never appear.
TEST_F(ThreeElements, GatesOverAnotherParameterAreRefusedAndLeaveTheTemplate) {
    OrmelTemplate t;
    t.append(RX(0, a));
    auto other = Parameter::create();
    other->set_dims({1});
    const std::string expected = "OrmelTemplate::append : parameters should be same. ";
    EXPECT_EQ(runtime_error_text([&] { t.append(RY(1, ParamExpression(other, 0))); }), expected);
    // A numbers-only list refers to no Parameter, which is not the template's.
    EXPECT_EQ(runtime_error_text(
                  [&] { t.append(VariationalQuantumGate(RX(3, 0.0), {0.5}, GateType::RX)); }),
              expected);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.qubits(), std::vector<Qubit>{0});
}

// Binding element 0 to 0.4 makes RZ(1, a*2.0) feed an angle of 0.8.
TEST_F(ThreeElements, GenerateForwardAndReversed) {
    OrmelTemplate t;
    t.append(H(0));
    t.append(RZ(1, a * 2.0));
    t.append(X(1).dagger());
    double v[3] = {0.4, 0, 0};
    p->bind(v);

    QCircuit c;
    c.append(Y(5));
    // extend_circuit appends after the Y(5) already in c, giving 1+3 nodes. generate_circuit then
    // rebuilds c, leaving only the template's three gates.
    t.extend_circuit(c, false);
    ASSERT_EQ(c.nodes().size(), 4u);  // extend keeps the present node
    t.generate_circuit(c, false);
    auto gates = c.expanded_gates();
    ASSERT_EQ(gates.size(), 3u);
    EXPECT_DOUBLE_EQ(gates[1].parameters().at(0), 0.8);

    // Reversed generation emits the gates last to first and flips each dagger flag: X† becomes X,
    // while RZ and H become daggered.
    t.generate_circuit(c, true);
    gates = c.expanded_gates();
    ASSERT_EQ(gates.size(), 3u);
    EXPECT_EQ(gates[0].gate_type(), GateType::X);
    EXPECT_FALSE(gates[0].is_dagger());  // a daggered gate comes out undaggered
    EXPECT_EQ(gates[1].gate_type(), GateType::RZ);
    EXPECT_TRUE(gates[1].is_dagger());
    EXPECT_EQ(gates[2].gate_type(), GateType::H);
    EXPECT_TRUE(gates[2].is_dagger());

    // The reversed circuit inverts the forward one.
    vtest::Mat fwd = template_operator(2, t);
    vtest::Mat inv = ref::identity(4);
    for (const auto& g : gates) inv = vtest::gate_operator(2, g) * inv;
    EXPECT_LT(ref::max_abs_diff(inv * fwd, ref::identity(4)), 1e-12);
}

// Each gate prints as one newline-terminated line, an expression angle prints as Param with its
// coordinates, and an empty template prints nothing.
TEST_F(ThreeElements, TextOfAllGates) {
    OrmelTemplate t;
    EXPECT_EQ(t.to_string(), "");
    t.append(H(0));
    t.append(RX(1, a));
    EXPECT_EQ(t.to_string(), "H q[0]\nRX q[1],(Param([0]))\n");
}

// append_all on itself copies only the two gates present when the call starts, rather than looping
// over the growing list.
TEST_F(ThreeElements, AppendAllOfItselfCopiesOnlyThePresentGates) {
    OrmelTemplate t;
    t.append(H(0));
    t.append(RX(1, a));
    t.append_all(t);
    EXPECT_EQ(t.size(), 4u);
}

// With no variational gate, gradient_terms appends nothing.
TEST_F(ThreeElements, FixedGatesOnlyHaveNoDerivativeTerms) {
    OrmelTemplate t;
    t.append(H(0));
    std::vector<DerivativeTerm> terms;
    t.gradient_terms(terms);
    EXPECT_TRUE(terms.empty());
}

// For a lone RX, the single term keeps every fixed gate and inserts an X on the rotation's qubit
// right after the RX, with coefficient -i/2, since dRX/dθ = -i/2 X RX.
TEST_F(ThreeElements, OneVariationalGateSurroundedByFixedGates) {
    OrmelTemplate t;
    t.append(H(0));
    t.append(RX(0, a));
    t.append(CNOT(0, 1));
    std::vector<DerivativeTerm> terms;
    t.gradient_terms(terms);
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(terms[0].coefficient, std::complex<double>(0, -0.5));
    const auto& g = terms[0].circuit.gates();
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(g[0].gate_type(), GateType::H);
    EXPECT_EQ(g[1].gate_type(), GateType::RX);
    EXPECT_EQ(g[2].gate_type(), GateType::X);
    EXPECT_EQ(g[3].gate_type(), GateType::CNOT);
}

// On the control, (I−Z)/2 times -i/2 X RX on the target splits into two terms, -i/4 and +i/4. The
// second term starts with Z on control qubit 3, followed by the rotation on target 1.
TEST_F(ThreeElements, ControlledRotationHasTwoTermsTheSecondStartingWithZOnTheControl) {
    OrmelTemplate t;
    t.append(VariationalQuantumGate(RX(1, 0.0).control({3}), {a}, CONTROLLED_RX));
    std::vector<DerivativeTerm> terms;
    t.gradient_terms(terms);
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_EQ(terms[0].coefficient, std::complex<double>(0, -0.25));
    EXPECT_EQ(terms[1].coefficient, std::complex<double>(0, 0.25));
    const auto& g = terms[1].circuit.gates();
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].gate_type(), GateType::Z);
    EXPECT_EQ(g[0].qubits(), QubitVector{3});
    EXPECT_EQ(g[1].qubits(), QubitVector{1});
}

// The pieces multiply: RX gives one (-i/2) and the controlled RY gives two (-i/4, +i/4). So there
// are 1x2 = 2 terms with (-i/2)(-i/4) = -1/8 and (-i/2)(+i/4) = +1/8.
TEST_F(ThreeElements, TwoVariationalGatesGiveEveryProductInOrder) {
    OrmelTemplate t;
    t.append(RX(0, a));
    t.append(H(1));
    t.append(VariationalQuantumGate(RY(1, 0.0).control({0}), {b}, CONTROLLED_RY));
    std::vector<DerivativeTerm> terms;
    t.gradient_terms(terms);
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_NEAR(std::abs(terms[0].coefficient - std::complex<double>(-0.125, 0)), 0, 1e-15);
    EXPECT_NEAR(std::abs(terms[1].coefficient - std::complex<double>(0.125, 0)), 0, 1e-15);
    EXPECT_EQ(terms[0].circuit.size(), 5u);  // RX X H RY Y
    EXPECT_EQ(terms[1].circuit.size(), 6u);  // RX X H Z RY Y
}

// The terms of every supported gate, daggered or not, sum to the derivative of
// its unitary (compared with a central difference of the dense operator).
TEST_F(ThreeElements, TermsSumToTheDerivativeOfTheGate) {
    struct Case {
        QGate base;
        GateType type;
    };
    // The cases cover plain, daggered and singly controlled rotations, each with the GateType the
    // builder uses for it.
    const Case cases[] = {
        {RX(1, 0.0), GateType::RX},          {RY(0, 0.0), GateType::RY},
        {RZ(1, 0.0), GateType::RZ},          {RX(1, 0.0).dagger(), GateType::RX},
        {RY(0, 0.0).dagger(), GateType::RY}, {RX(1, 0.0).control({0}), CONTROLLED_RX},
        {RY(0, 0.0).control({1}), CONTROLLED_RY}, {RZ(1, 0.0).control({0}), CONTROLLED_RZ},
        {RY(1, 0.0).control({0}).dagger(), CONTROLLED_RY},
        {RZ(0, 0.0).control({1}).dagger(), CONTROLLED_RZ},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.base.name() + " type " + std::to_string(int(cs.type)) +
                     (cs.base.is_dagger() ? " dagger" : ""));
        OrmelTemplate t;
        t.append(VariationalQuantumGate(cs.base, {a * 1.0}, cs.type));
        std::vector<DerivativeTerm> terms;
        t.gradient_terms(terms);
        // The central difference (U(θ+h) − U(θ−h)) / 2h with h = 1e-6 has truncation error on the
        // order of h², so 1e-8 bounds it at θ = 0.7.
        const double theta = 0.7, h = 1e-6;
        double v[3] = {theta, 0, 0};
        p->bind(v);
        vtest::Mat sum = vtest::Mat::Zero(4, 4);
        // Each term's circuit becomes a dense operator at the values bound for θ, scaled by the
        // term's complex coefficient before summing.
        for (auto& term : terms) sum += term.coefficient * template_operator(2, term.circuit);
        double vp[3] = {theta + h, 0, 0}, vm[3] = {theta - h, 0, 0};
        p->bind(vp);
        vtest::Mat up = template_operator(2, t);
        p->bind(vm);
        vtest::Mat um = template_operator(2, t);
        EXPECT_LT(ref::max_abs_diff(sum, (up - um) / (2 * h)), 1e-8);
    }
}

TEST_F(ThreeElements, UnsupportedGatesAreRefused) {
    // terms_of wraps one gate in a fresh template and asks for its terms, so a refusal can come
    // from either append or gradient_terms.
    auto terms_of = [](const VariationalQuantumGate& g) {
        OrmelTemplate t;
        t.append(g);
        std::vector<DerivativeTerm> terms;
        t.gradient_terms(terms);
        return terms;
    };
    // CP has no gradient rule. RX with controls needs the controlled type, and controlled types
    // take only one control. A type outside the lookup, or a controlled type on an uncontrolled
    // gate, fails with out_of_range instead.
    const QGate cp(GateType::CP, {0, 1}, {0.0});
    EXPECT_EQ(runtime_error_text([&] { terms_of(VariationalQuantumGate(cp, {a}, GateType::CP)); }),
              "Cannot implement gradient for GateType:CP");
    EXPECT_EQ(runtime_error_text([&] {
                  terms_of(VariationalQuantumGate(RX(1, 0.0).control({0}), {a}, GateType::RX));
              }),
              "Cannot implement gradient for GateType:RX with control qubits");
    EXPECT_EQ(runtime_error_text([&] {
                  terms_of(VariationalQuantumGate(RZ(2, 0.0).control({0, 1}), {a}, CONTROLLED_RZ));
              }),
              "Cannot implement gradient for GateType:50 with more than one control qubit");
    EXPECT_THROW(terms_of(VariationalQuantumGate(RX(1, 0.0), {a}, static_cast<GateType>(45))),
                 std::out_of_range);
    EXPECT_THROW(terms_of(VariationalQuantumGate(RX(1, 0.0), {a}, CONTROLLED_RX)),
                 std::out_of_range);
    // A first angle that is a number.
    std::vector<DerivativeTerm> out;
    // A numbers-only list builds a gate, but its gradient_terms throws bad_variant_access and
    // leaves out empty.
    VariationalQuantumGate numbers(RX(1, 0.0), {0.5}, GateType::RX);
    EXPECT_THROW(numbers.gradient_terms(out), std::bad_variant_access);
    EXPECT_TRUE(out.empty());
}
