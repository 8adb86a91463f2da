// The gate loops that build or split a whole circuit from a template stop
// when the thread's cancellation check says so, before their first gate, and
// leave the template usable. The check asks at once in a new scope, so a
// scope whose check always says stop shows whether a loop asks at all.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Variational/AdjointDifferentiator.h"
#include "Variational/OrmelTemplate.h"
#include "Variational/Parameter.h"
#include "Variational/VariationalGateFactories.h"

using namespace Tavro3;
using OMCParamSystem::ParamExpression;

namespace {

bool always_stop() { return true; }

// H(1), RX(0, theta), CNOT(0, 1), RZ(1, theta): two segments, the last
// ending with its variational gate, so that no fixed gates are left over to
// be appended after the split's gate loop (with a check of their own).
struct Ansatz : ::testing::Test {
    void SetUp() override {
        parameter->set_dims({1});
        tmpl->set_parameter(parameter);
        const ParamExpression theta(parameter, 0);
        tmpl->append(H(1));
        tmpl->append(RX(0, theta));
        tmpl->append(CNOT(0, 1));
        tmpl->append(RZ(1, theta));
        parameter->bind(values);
    }
    std::shared_ptr<Parameter> parameter = Parameter::create();
    std::shared_ptr<OrmelTemplate> tmpl = std::make_shared<OrmelTemplate>();
    const double values[1] = {0.3};
};

}  // namespace

TEST_F(Ansatz, GateLoopsStopOnRequest) {
    AdjointDifferentiator differentiator(tmpl, parameter);
    OrmelTemplate target;
    QCircuit circuit;
    CPUQVM<double> walker;
    ProgNodes nodes;
    for (auto& gate : tmpl->gates()) nodes.emplace_back(std::in_place_index<0>, gate.feed());
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"generate_circuit", [&] { tmpl->generate_circuit(circuit, false); }},
        {"generate_circuit reversed", [&] { tmpl->generate_circuit(circuit, true); }},
        {"extend_circuit", [&] { tmpl->extend_circuit(circuit, false); }},
        {"extend_circuit reversed", [&] { tmpl->extend_circuit(circuit, true); }},
        {"append_all", [&] { target.append_all(*tmpl); }},
        {"append_all of itself", [&] { tmpl->append_all(*tmpl); }},
        {"split_circuit", [&] { differentiator.split_circuit(); }},
        {"pre-processing pass", [&] {
             walker.reset_walk_state(true);
             walker.pre_process_operations(nodes);
         }},
    };
    for (const auto& [name, work] : cases) {
        CancellationScope scope(&always_stop);
        EXPECT_THROW(work(), Cancelled) << name;
    }
    // Nothing was appended on the way, and the loops run again without a scope.
    EXPECT_EQ(tmpl->size(), 4u);
    EXPECT_EQ(target.size(), 0u);
    tmpl->generate_circuit(circuit, false);
    EXPECT_EQ(circuit.nodes().size(), 4u);
    differentiator.split_circuit();
    ASSERT_EQ(differentiator.segments().size(), 2u);
    EXPECT_EQ(differentiator.segments().back().last - differentiator.segments().back().first, 2u);
}

// An append stopped or refused half way, after a variational gate took its
// parameter for a template that had none, puts the template back whole: no
// parameter, no placeholders, and not locked, so that it takes another.
TEST(TemplateAppend, StoppedOrRefusedAppendsPutBackTheParameterAndTheLock) {
    const std::shared_ptr<Parameter> mine = Parameter::create();
    const std::shared_ptr<Parameter> theirs = Parameter::create();
    const std::shared_ptr<Parameter> other = Parameter::create();
    for (const auto& p : {mine, theirs, other}) p->set_dims({2});
    // Each appends a variational gate over `theirs` and a fixed gate, then ends
    // early.
    const std::vector<std::pair<std::string, std::function<void(OrmelTemplate&)>>> ends = {
        {"stopped", [&](OrmelTemplate& t) {
             CancellationScope scope(&always_stop);
             t.append(RX(0, ParamExpression(theirs, 1)));
             t.append(H(2));
             check_cancelled();
         }},
        {"refused", [&](OrmelTemplate& t) {
             t.append(RX(0, ParamExpression(theirs, 1)));
             t.append(H(2));
             t.append(RY(3, ParamExpression(other, 0)));  // another parameter
         }},
    };
    for (const auto& [name, append] : ends) {
        OrmelTemplate fresh;
        EXPECT_ANY_THROW(fresh.append_all_or_none(3, [&] { append(fresh); })) << name;
        EXPECT_EQ(fresh.size(), 0u) << name;
        EXPECT_FALSE(fresh.parameter()) << name;
        EXPECT_FALSE(fresh.has_variational()) << name;
        EXPECT_TRUE(fresh.placeholders().empty()) << name;
        EXPECT_TRUE(fresh.qubits().empty()) << name;
        // Not locked: it takes a parameter and gates over it.
        EXPECT_NO_THROW(fresh.set_parameter(mine)) << name;
        EXPECT_NO_THROW(fresh.append(RX(0, ParamExpression(mine, 0)))) << name;
        EXPECT_EQ(fresh.placeholders(), (std::set<std::size_t>{0})) << name;
    }
}
