// The variational circuit: building, circuit batches, batch results and
// batched gradient requests.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Hamiltonian/Hamiltonian.h"
#include "Variational/IndexOutOfBoundsException.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"
#include "VariationalTestSupport.h"
#include "support/ExpectThrow.h"

using namespace Tavro3;
using OMCParamSystem::ParamExpression;
using Idx = std::vector<std::size_t>;

namespace {

// RY(a) on 0, RX(b) on 1 after H(1): each circuit's angles show its row.
struct TwoAngles : ::testing::Test {
    void SetUp() override {
        vqc.set_Param(Idx{2});
        vqc << H(1) << RY(0, vqc.Param(Idx{0})) << RX(1, vqc.Param(Idx{1})) << CNOT(0, 1);
    }
    // angles reads the first angle of expanded gates 1 and 2, the RY and RX, because H sits at
    // position 0.
    std::vector<double> angles(QCircuit& c) {
        auto g = c.expanded_gates();
        return {g.at(1).parameters().at(0), g.at(2).parameters().at(0)};
    }
    VariationalQuantumCircuit vqc;
    // This three-term Hamiltonian is shared by the expectation and gradient requests below.
    Hamiltonian h{{{"Z0 Z1", 0.8}, {"X1", -0.6}, {"Y0", 0.3}}};
};

}  // namespace

// The call cuts the values into rows of the parameter's size. Dims {2} is one row with batch dims
// {1}; {3,2} gives three rows, and row k takes v[2k] and v[2k+1].
TEST_F(TwoAngles, CallBuildsOneCircuitPerBatchRow) {
    const double v[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    OrmelResultOld one = vqc(v, {2});
    ASSERT_EQ(one.circuits().size(), 1u);
    EXPECT_EQ(one.batch_dims().dims(), std::vector<std::size_t>{1});
    EXPECT_EQ(angles(one.circuits()[0]), (std::vector<double>{0.1, 0.2}));

    OrmelResultOld three = vqc(v, {3, 2});
    ASSERT_EQ(three.circuits().size(), 3u);
    EXPECT_EQ(three.batch_dims().dims(), std::vector<std::size_t>{3});
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(angles(three.circuits()[k]), (std::vector<double>{v[2 * k], v[2 * k + 1]}));

    // A last batch dimension of 0 gives no circuits; a size after a zero is refused.
    OrmelResultOld none = vqc(v, {0, 2});
    EXPECT_TRUE(none.circuits().empty());
    EXPECT_EQ(none.batch_dims().total(), 0u);
    EXPECT_EQ(runtime_error_text([&] { vqc(v, {0, 3, 2}); }),
              "NdArrayBase : failed to set dim_size_s\n");
}

// Rows are whole parameter tensors: an array whose last dimensions are not the
// parameter's would read rows across one another, or past its end.
TEST_F(TwoAngles, CallRefusesArraysWhoseRowsAreNotParameterShaped) {
    const double v[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    const std::vector<std::pair<std::vector<std::size_t>, std::string>> refused = {
        {{6}, "[6]"}, {{3, 1}, "[3, 1]"}, {{1}, "[1]"}, {{2, 3}, "[2, 3]"}, {{1, 3, 1}, "[1, 3, 1]"},
        {{}, "[]"}};
    // Each refused shape is named in the message: an empty shape, a flattened {6}, and any
    // trailing dimension other than 2 all fail the check against the parameter's [2].
    for (const auto& [shape, text] : refused)
        EXPECT_EQ(runtime_error_text([&, &shape = shape] { vqc(v, shape); }),
                  "Ormel.__call__ : the last 1 dimensions of params should be the parameter's "
                  "dimensions [2], params has dimensions " + text + ".");
}

// Values that are not finite are refused before anything is bound or built,
// in whichever row or group they stand; so is a group count whose product
// with the parameter size does not fit in 64 bits.
TEST_F(TwoAngles, RequestsRefuseValuesThatAreNotFinite) {
    const double good[4] = {0.1, 0.2, 0.3, 0.4};
    // before captures a result from good values, to compare against once the refusals are done.
    const auto before = vqc.get_gradients_and_expectation(good, h);
    for (double bad : {NAN, INFINITY, -INFINITY}) {
        // The bad value sits at position 3. It lands in row 1 of the {2,2} call, as element 1 of
        // the single-row requests through v+2, and in group 1 of the batched requests with count
        // 2.
        const double v[4] = {0.1, 0.2, 0.3, bad};
        EXPECT_THROW(vqc(v, {2, 2}), std::invalid_argument);
        EXPECT_THROW(vqc.get_gradients(v + 2, h), std::invalid_argument);
        EXPECT_THROW(vqc.get_gradients_and_expectation(v + 2, h), std::invalid_argument);
        EXPECT_THROW(vqc.get_gradients(v, h, 2), std::invalid_argument);
        EXPECT_THROW(vqc.get_gradients_and_expectation(v, h, 2), std::invalid_argument);
    }
    // 2^63 groups times a parameter size of 2 is 2^64, which is past the 64-bit range, so the
    // count is refused.
    EXPECT_THROW(vqc.get_gradients(good, h, std::size_t(1) << 63), std::invalid_argument);
    // The refused requests bound nothing: the Parameter still holds `good`.
    EXPECT_DOUBLE_EQ(vqc.parameter()->value_at(1), 0.2);
    // Equal data shows the refused requests left no lasting state behind.
    EXPECT_EQ(vqc.get_gradients_and_expectation(good, h).data(), before.data());
}

TEST_F(TwoAngles, BatchResultIndexing) {
    VariationalQuantumCircuit single;
    single.set_Param(Idx{1});
    single << RX(0, single.Param(Idx{0}));
    std::vector<double> v(6);
    for (std::size_t i = 0; i < 6; ++i) v[i] = 0.1 * i;
    // single's Parameter has one element, so shape {2,3,1} gives six circuits in batch dims {2,3},
    // circuit i carrying angle 0.1*i.
    OrmelResultOld r = single(v.data(), {2, 3, 1});
    ASSERT_EQ(r.circuits().size(), 6u);
    auto angle_at = [&](std::vector<std::size_t> idx) {
        return r.qcircuit_at(idx).expanded_gates().at(0).parameters().at(0);
    };
    // {1,2} gives flat 1*3+2 = 5, angle 0.5, and the short index {1} reaches flat 3, angle 0.3.
    // {0,5} also reaches flat 5: the bound checked here is the flat position against six circuits.
    EXPECT_DOUBLE_EQ(angle_at({1, 2}), 0.5);
    EXPECT_DOUBLE_EQ(angle_at({1}), 0.3);
    EXPECT_DOUBLE_EQ(angle_at({0, 5}), 0.5);
    // {2,0} gives flat 6, past the six circuits, and throws IndexOutOfBoundsException. Three
    // coordinates for two batch dims throw std::out_of_range.
    EXPECT_THROW(angle_at({2, 0}), IndexOutOfBoundsException);
    EXPECT_THROW(angle_at({0, 0, 0}), std::out_of_range);

    // A single row has batch dims {1}, so the empty index and {0} both reach circuit 0.
    OrmelResultOld one = single(v.data(), {1});
    EXPECT_NO_THROW(one.qcircuit_at({}));
    EXPECT_NO_THROW(one.qcircuit_at({0}));
    EXPECT_THROW(one.qcircuit_at({1}), IndexOutOfBoundsException);
    EXPECT_THROW(one.qcircuit_at({0, 0}), std::out_of_range);

    // A default result has no circuits: the batch expectation is an empty list, and every circuit
    // read fails with out_of_range rather than IndexOutOfBoundsException.
    OrmelResultOld empty;
    EXPECT_TRUE(empty.expval_hamiltonian(h, 1, NoiseModel(), 1, "CPU").empty());
    EXPECT_THROW(empty.qcircuit_at({}), std::out_of_range);
    EXPECT_THROW(empty.qcircuit_at({0}), std::out_of_range);
}

TEST_F(TwoAngles, BatchExpectationsMatchGradientRequestsAndTheDenseReference) {
    const std::vector<double> v = {0.1, -0.7, 1.3, 0.4, -2.2, 0.9};
    OrmelResultOld r = vqc(v.data(), {3, 2});
    EXPECT_THROW(r.expval_at({0}), std::out_of_range);  // nothing stored yet
    const double single = r.expval_hamiltonian(h, {1}, 1, NoiseModel(), 2, "CPU");
    EXPECT_THROW(r.expval_at({0}), std::out_of_range);  // still nothing stored
    // The whole-batch call stores one expectation per row, and expval_at returns those values
    // exactly.
    const std::vector<double> all = r.expval_hamiltonian(h, 1, NoiseModel(), 2, "CPU");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(single, all[1]);
    // Each row is checked twice: its circuit's dense state against the Hamiltonian matrix to
    // 1e-10, and the gradient request on the same row's values to 1e-12.
    const vtest::Mat hm = vtest::pauli_operator_matrix(2, h.pauli_operator());
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(r.expval_at({k}), all[k]);
        EXPECT_NEAR(all[k], vtest::expectation(vtest::circuit_state(2, r.circuits()[k]), hm), 1e-10);
        auto g = vqc.get_gradients_and_expectation(v.data() + 2 * k, h);
        EXPECT_NEAR(g.expectation_val(), all[k], 1e-12);
    }
    Hamiltonian x({{"X1", 1.0}});
    // A later batch call with another operator replaces the stored expectations, so expval_at now
    // returns the X1 values.
    const std::vector<double> again = r.expval_pauli_operator(x.pauli_operator(), 1, NoiseModel(), 1, "CPU");
    EXPECT_EQ(r.expval_at({2}), again[2]);
}

TEST_F(TwoAngles, BatchedGradientsEqualPerRowResults) {
    const std::vector<double> v = {0.1, -0.7, 1.3, 0.4, -2.2, 0.9};
    // Batched requests take count rows of the parameter's size each. Every row must equal the
    // unbatched request on v + 2k exactly, and a count of 0 gives an empty batch.
    auto batch = vqc.get_gradients_and_expectation(v.data(), h, 3);
    auto batch_g = vqc.get_gradients(v.data(), h, 3);
    ASSERT_EQ(batch.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        auto row = vqc.get_gradients_and_expectation(v.data() + 2 * k, h);
        EXPECT_EQ(batch.at(k).expectation_val(), row.expectation_val());
        EXPECT_EQ(batch.at(k).gradients(), row.gradients());
        EXPECT_EQ(batch_g.at(k).gradients(), row.gradients());
    }
    EXPECT_EQ(vqc.get_gradients(v.data(), h, 0).size(), 0u);
}

TEST(VariationalCircuit, PreSplitDoesNotChangeResults) {
    auto build = [](bool pre_split) {
        // pre_split is a constructor flag. The checks below compare gradients, expectations and
        // batch expectations with exact equality between the two settings.
        VariationalQuantumCircuit vqc(pre_split);
        vqc.set_Param(Idx{3});
        vqc << H(0) << RX(0, vqc.Param(Idx{0})) << CNOT(0, 1)
            << RY(1, 2.0 * vqc.Param(Idx{1}) + vqc.Param(Idx{2})) << RZ(0, vqc.Param(Idx{2})) << H(1);
        return vqc;
    };
    VariationalQuantumCircuit on = build(true), off = build(false);
    EXPECT_TRUE(on.pre_split());
    EXPECT_FALSE(off.pre_split());
    Hamiltonian h({{"Z0 X1", 1.0}, {"Y1", 0.5}});
    // These are two rows of three values, and row k starts at v + 3k.
    const std::vector<double> v = {0.3, -0.4, 1.2, 0.5, 0.6, -0.1};
    for (std::size_t k = 0; k < 2; ++k) {
        auto a = on.get_gradients_and_expectation(v.data() + 3 * k, h);
        auto b = off.get_gradients_and_expectation(v.data() + 3 * k, h);
        EXPECT_EQ(a.expectation_val(), b.expectation_val());
        EXPECT_EQ(a.gradients(), b.gradients());
    }
    auto ra = on(v.data(), {2, 3}).expval_hamiltonian(h, 1, NoiseModel(), 1, "CPU");
    auto rb = off(v.data(), {2, 3}).expval_hamiltonian(h, 1, NoiseModel(), 1, "CPU");
    EXPECT_EQ(ra, rb);
}

TEST(VariationalCircuit, ParamForms) {
    VariationalQuantumCircuit vqc;
    // Shape {2,3} flattens row-major, so [1,2] is 1*3+2 = 5 and [1,1] is 4. Labelling [1,1] as
    // theta lets Param("theta") find 4 later. An out-of-range coordinate, the same label on
    // another element, or an unknown label each throw their own text.
    vqc.set_Param(Idx{2, 3});
    EXPECT_EQ(vqc.Param(Idx{1, 2}).first_placeholder_idx(), 5u);
    EXPECT_EQ(vqc.Param(Idx{1, 1}, "theta").first_placeholder_idx(), 4u);
    EXPECT_EQ(vqc.Param("theta").first_placeholder_idx(), 4u);
    EXPECT_EQ(vqc.Param("theta").to_string(), "theta");
    EXPECT_EQ(runtime_error_text([&] { vqc.Param(Idx{2, 0}); }), "Ormel Param: index out of bounds");
    EXPECT_EQ(runtime_error_text([&] { vqc.Param(Idx{2, 0}, "x"); }), "Ormel Param: index out of bounds");
    EXPECT_EQ(runtime_error_text([&] { vqc.Param(Idx{0, 0}, "theta"); }),
              "Can't set same label to different data element of the parameter");
    EXPECT_EQ(runtime_error_text([&] { vqc.Param("zz"); }),
              "Parameter: Error, pos_at, no element with label(zz)");
    EXPECT_EQ(vqc.get_Param_dims(), (std::vector<std::size_t>{2, 3}));
    // The total is the product of the dims, 2*3 = 6.
    EXPECT_EQ(vqc.mutable_parameter_total(), 6u);
}

TEST(VariationalCircuit, AppendingGatesAndTheAnsatzText) {
    VariationalQuantumCircuit vqc;
    testing::internal::CaptureStdout();
    // display_ansatz returns the template text and also prints it with a trailing newline, so an
    // empty ansatz prints just "\n".
    EXPECT_EQ(vqc.display_ansatz(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");

    vqc.set_Param(Idx{1});
    QCircuit c;
    c.append(H(3));
    c.append(CNOT(3, 1));
    VariationalQuantumCircuit copy = vqc;  // shares the template
    // Gates appended through copy show up in vqc's qubits and text, and a QCircuit streamed in
    // contributes each of its gates in order.
    copy << c << RZ(1, vqc.Param(Idx{0}));
    EXPECT_EQ(vqc.qubits(), (std::vector<Qubit>{1, 3}));
    testing::internal::CaptureStdout();
    const std::string text = vqc.display_ansatz();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), text + "\n");
    EXPECT_EQ(text, "H q[3]\nCNOT q[3],q[1]\nRZ q[1],(Param([0]))\n");

    VariationalQuantumCircuit other;
    other.set_Param(Idx{1});
    // An expression over another circuit's Parameter is refused by the template's append, with the
    // template's message.
    EXPECT_EQ(runtime_error_text([&] { vqc << RX(0, other.Param(Idx{0})); }),
              "OrmelTemplate::append : parameters should be same. ");
}

TEST(VariationalCircuit, AppendSubCircuitWithPlaceholderMap) {
    VariationalQuantumCircuit vqc;
    vqc.set_Param(Idx{2});
    auto a = vqc.Param(Idx{0}), b = vqc.Param(Idx{1});
    vqc << RX(0, a) << RY(1, b);
    // append(sub, map) copies sub's gates with placeholders renamed, mapping keys in sub to values
    // in this circuit. Here vqc appends itself with a and b swapped.
    vqc.append(vqc, {{a, b}, {b, a}});
    EXPECT_EQ(vqc.display_ansatz(),
              "RX q[0],(Param([0]))\nRY q[1],(Param([1]))\nRX q[0],(Param([1]))\nRY q[1],(Param([0]))\n");

    VariationalQuantumCircuit sub;
    sub.set_Param(Idx{3});
    auto s0 = sub.Param(Idx{0}), s1 = sub.Param(Idx{1}), s2 = sub.Param(Idx{2});
    sub << H(2) << RZ(2, s0 + s2) << RX(1, s1);
    const std::string before = vqc.display_ansatz();
    // A map must cover every placeholder sub uses, with one placeholder per side and sub's on the
    // left. Each of the next three calls breaks one of these rules and gets its own message.
    EXPECT_EQ(runtime_error_text([&] { vqc.append(sub, {{s0, a}, {s1, b}}); }),
              "Ormel.append : the placeholders' map of self and subomc are invalid. Should set "
              "all placeholders of subomc");
    EXPECT_EQ(runtime_error_text([&] { vqc.append(sub, {{s0 + s1, a}}); }),
              "Ormel.append : the placeholders' map of self and subomc are invalid. Here, each "
              "ParamExpression object should just have only one placeholder ");
    EXPECT_EQ(runtime_error_text([&] { vqc.append(sub, {{a, s0}}); }),
              "Ormel.append : the placeholders' map of self and subomc are invalid.parameters of "
              "self and subomc are error. ParamExpression object with one subomc's placeholder "
              "should be at left, and ParamExpression object with one self's placeholder should "
              "be at right");
    sub.set_Param(Idx{2});  // s2 now lies past the shrunken tensor
    EXPECT_EQ(runtime_error_text([&] { vqc.append(sub, {{s0, a}, {s2, b}}); }),
              "Ormel.append : the dict for mapping placeholders of self and subomc are invalid.");
    EXPECT_EQ(vqc.display_ansatz(), before);  // refused calls changed nothing

    // Restoring sub's shape makes s2 valid again. Mapping s0→b, s1→a and s2→a turns RZ(s0+s2) into
    // RZ(b+a) and RX(s1) into RX(a).
    sub.set_Param(Idx{3});
    vqc.append(sub, {{s0, b}, {s1, a}, {s2, a}});
    const double v[2] = {0.25, 2.0};
    auto gates = vqc(v, {2}).circuits()[0].expanded_gates();
    // vqc's four gates come first, then sub's H, RZ and RX at positions 4 to 6, with a = 0.25 and
    // b = 2.0.
    ASSERT_EQ(gates.size(), 7u);
    EXPECT_DOUBLE_EQ(gates[5].parameters().at(0), 2.25);  // s0 + s2 -> b + a
    EXPECT_DOUBLE_EQ(gates[6].parameters().at(0), 0.25);  // s1 -> a
}
