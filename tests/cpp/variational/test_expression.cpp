// Parameter expressions: structure, evaluation, chain rule, text and re-indexing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Variational/ParamExpression.h"
#include "Variational/Parameter.h"
#include "support/ExpectThrow.h"

using Tavro3::Parameter;
using Tavro3::OMCParamSystem::ExpressionNode;
using Tavro3::OMCParamSystem::ParamExpression;
using Idx = std::vector<std::size_t>;

namespace {

// x and y: the unlabelled elements [0] and [1] of a tensor of size 2.
struct TwoElements : ::testing::Test {
    // One parameter is shared by x, y and every expression built from them. The tests read its
    // gradients after back-propagation.
    std::shared_ptr<Parameter> p = Parameter::create();
    ParamExpression x, y;
    void SetUp() override {
        // The dimensions are set before x and y are made, so that elements 0 and 1 exist when they
        // are named.
        p->set_dims({2});
        x = ParamExpression(p, 0);
        y = ParamExpression(p, 1);
    }
    void bind(double vx, double vy) {
        const double v[] = {vx, vy};
        p->bind(v);
    }
};

}  // namespace

TEST(ExpressionText, ElementByCoordinatesOrLabel) {
    auto p = Parameter::create();
    p->set_dims({2, 3});
    // The element is named by its flat position. Its text shows the coordinates until a label is
    // set, and the label after that.
    ParamExpression e(p, p->value_array().flat_index({1, 1}));
    EXPECT_EQ(e.to_string(), "Param([1,1])");
    p->set_label({1, 1}, "theta");
    EXPECT_EQ(e.to_string(), "theta");
    // A default-constructed expression has no parameter and no nodes, and its text is empty.
    EXPECT_EQ(ParamExpression().to_string(), "");
}

TEST_F(TwoElements, TextForms) {
    // A sum keeps its own parentheses and a product adds none. A constant factor is written first
    // and a constant term last, whichever side it was given on.
    EXPECT_EQ((x + y).to_string(), "(Param([0])+Param([1]))");
    EXPECT_EQ((x * y).to_string(), "Param([0])*Param([1])");
    EXPECT_EQ((2 * x).to_string(), "2*Param([0])");
    EXPECT_EQ((x * 2).to_string(), "2*Param([0])");
    EXPECT_EQ((x + 0.5).to_string(), "(Param([0])+0.5)");
    EXPECT_EQ((0.5 + x).to_string(), "(Param([0])+0.5)");
    EXPECT_EQ(((x + y) * x).to_string(), "(Param([0])+Param([1]))*Param([0])");

    // Numbers as a default C++ stream writes them.
    const std::vector<std::pair<double, std::string>> numbers = {
        {3.14159265, "3.14159"}, {1234567, "1.23457e+06"}, {0.00001, "1e-05"},
        {-0.25, "-0.25"},        {100000, "100000"},       {0.0001, "0.0001"},
    };
    // Default stream precision is six significant digits. For example, 1234567 needs seven, so it
    // turns to 1.23457e+06.
    for (const auto& [c, text] : numbers)
        EXPECT_EQ((x * c).to_string(), text + "*Param([0])") << c;
}

TEST_F(TwoElements, NodeLayoutAndPlaceholders) {
    const ParamExpression sum = x + y;
    // A sum of two variables holds two variable nodes and then the ADD root. A variable node's
    // operands hold its element index, while an operator's operands hold node positions.
    ASSERT_EQ(sum.nodes().size(), 3u);
    EXPECT_EQ(sum.nodes()[0].kind, ExpressionNode::VARIABLE);
    EXPECT_EQ(sum.nodes()[1].operands, (Idx{1}));
    EXPECT_EQ(sum.nodes()[2].kind, ExpressionNode::ADD);
    EXPECT_EQ(sum.nodes()[2].operands, (Idx{0, 1}));
    EXPECT_EQ(sum.placeholders(), (std::set<std::size_t>{0, 1}));

    const ParamExpression prod = sum * x;
    // The right operand's node is appended after the left list's three nodes, so its position
    // shifts from 0 to 3 and the MUL root names {2, 3}.
    ASSERT_EQ(prod.nodes().size(), 5u);
    EXPECT_EQ(prod.nodes()[3].kind, ExpressionNode::VARIABLE);
    EXPECT_EQ(prod.nodes()[3].operands, (Idx{0}));
    EXPECT_EQ(prod.nodes()[4].kind, ExpressionNode::MUL);
    EXPECT_EQ(prod.nodes()[4].operands, (Idx{2, 3}));
    // The operands are unchanged.
    EXPECT_EQ(sum.nodes().size(), 3u);
    EXPECT_EQ(x.nodes().size(), 1u);
    EXPECT_EQ(prod.parameter(), p);
}

TEST_F(TwoElements, ValueAndChainRule) {
    ParamExpression e = (x + y) * x;
    EXPECT_EQ(e.get_expression_val(), 0.0);  // nothing evaluated yet
    bind(3, 5);
    e.calculate_expression_val();
    // At x = 3 and y = 5: (3 + 5) * 3 = 24.
    EXPECT_EQ(e.get_expression_val(), 24.0);
    e.calculate_gradient_val(1.0);
    // d/dx of (x + y) * x is (x + y) + x = 11, and d/dy is x = 3.
    EXPECT_EQ(p->gradients(), (std::vector<double>{11.0, 3.0}));

    bind(3, 5);
    ParamExpression sq = x * x;
    sq.calculate_expression_val();
    sq.calculate_gradient_val(1.0);
    // x is read twice and its gradient is 2x = 6. The gradients read 6, not 11 + 6, so the earlier
    // pass does not carry over after rebinding.
    EXPECT_EQ(p->gradients(), (std::vector<double>{6.0, 0.0}));

    // Constants: d/dx (2x + 0.5) * y = 2y, d/dy = 2x + 0.5.
    bind(3, 5);
    ParamExpression c = (2 * x + 0.5) * y;
    c.calculate_expression_val();
    EXPECT_EQ(c.get_expression_val(), 32.5);
    c.calculate_gradient_val(-2.0);
    // With seed -2: d/dx = 2y * -2 = -20, and d/dy = (2 * 3 + 0.5) * -2 = -13.
    EXPECT_EQ(p->gradients(), (std::vector<double>{-20.0, -13.0}));
}

TEST_F(TwoElements, UnboundElementsReadZero) {
    ParamExpression e = (x + 1.5) * (y + 2.0);
    e.calculate_expression_val();
    // Both elements read 0, so (0 + 1.5) * (0 + 2) = 3.
    EXPECT_EQ(e.get_expression_val(), 3.0);
}

TEST_F(TwoElements, CopiesKeepCachesAndShareTheParameter) {
    bind(2, 7);
    ParamExpression e = x * y;
    e.calculate_expression_val();
    ParamExpression copy(e);
    // 2 * 7 = 14 is read from the copied cache without evaluating the copy.
    EXPECT_EQ(copy.get_expression_val(), 14.0);
    EXPECT_EQ(copy.parameter(), p);
}

TEST_F(TwoElements, CombiningDifferentParametersIsRefused) {
    auto other = Parameter::create();
    other->set_dims({2});
    const ParamExpression z(other, 0);
    expect_throw_text<std::runtime_error>([&] { (void)(x + z); }, "parameter must same.");
    expect_throw_text<std::runtime_error>([&] { (void)(x * ParamExpression()); },
                                          "parameter must same.");
    ParamExpression e = x;
    // A refused combine leaves the expression as it was: one node and one placeholder.
    EXPECT_THROW(e.combine(ExpressionNode::ADD, z), std::runtime_error);
    EXPECT_EQ(e.nodes().size(), 1u);
    EXPECT_EQ(e.placeholders().size(), 1u);
}

TEST_F(TwoElements, MalformedRootsThrowInsteadOfReadingOutside) {
    bind(1, 2);
    // An empty expression on the left leaves the root naming position 2^64-1.
    std::vector<ParamExpression> malformed = {
        ParamExpression() + x, ParamExpression() * y, ParamExpression() + 0.5,
        ParamExpression() * 2.0};
    // Each malformed root fails in evaluation, in the chain rule and in text alike.
    for (auto& e : malformed) {
        expect_throw_text<std::out_of_range>([&] { e.calculate_expression_val(); },
                                             "invalid vector subscript");
        EXPECT_THROW(e.calculate_gradient_val(1.0), std::out_of_range);
        EXPECT_THROW(e.to_string(), std::out_of_range);
    }
    // A constant root reads its operand's cache, which does not exist.
    EXPECT_THROW(malformed[2].get_expression_val(), std::out_of_range);
    EXPECT_THROW(malformed[3].get_expression_val(), std::out_of_range);
    // None of the failed passes wrote a gradient.
    EXPECT_EQ(p->gradients(), (std::vector<double>{0.0, 0.0}));
}

TEST_F(TwoElements, ElementsPastAReshapedTensorAreRefused) {
    p->set_dims({4});
    ParamExpression last(p, 3);
    ParamExpression e = x + last;
    // Shrinking the tensor after e was built leaves element 3 outside it. Evaluation and gradients
    // check the index and throw rather than read past the two bound values.
    p->set_dims({2});
    bind(1, 2);
    EXPECT_THROW(e.calculate_expression_val(), std::out_of_range);
    EXPECT_THROW(e.calculate_gradient_val(1.0), std::out_of_range);
}

TEST_F(TwoElements, FirstPlaceholder) {
    // For a lone variable, first_placeholder_idx returns its element index. Any other expression
    // throws, with a different message for a sum than for a scaled variable.
    EXPECT_EQ(y.first_placeholder_idx(), 1u);
    EXPECT_TRUE(y.is_variable());
    EXPECT_FALSE((2 * x).is_variable());
    EXPECT_FALSE(ParamExpression().is_variable());
    expect_throw_text<std::runtime_error>(
        [&] { (x + y).first_placeholder_idx(); },
        "ParamExpression::first_placeholder_idx : The ParamExpression object has no placeholder.");
    expect_throw_text<std::runtime_error>(
        [&] { (2 * x).first_placeholder_idx(); },
        "ParamExpression::first_placeholder_idx : The ParamExpression object is not a variable");
}

TEST_F(TwoElements, ReindexingOntoAnotherParameter) {
    auto q = Parameter::create();
    q->set_dims({8});
    const ParamExpression e = (x + y) * 3.0;
    // Each variable's element index is mapped from e's parameter to q's, and node positions and
    // constants keep their places.
    const ParamExpression r = e.another_object(q, {{0, 4}, {1, 7}});
    EXPECT_EQ(r.parameter(), q);
    EXPECT_EQ(r.placeholders(), (std::set<std::size_t>{4, 7}));
    EXPECT_EQ(r.nodes()[0].operands, (Idx{4}));
    EXPECT_EQ(r.nodes()[1].operands, (Idx{7}));
    // Node 3 is the root of (x + y) * 3. It holds the constant factor itself rather than a
    // separate constant node.
    EXPECT_EQ(r.nodes()[3].value, 3.0);
    EXPECT_EQ(r.to_string(), "3*(Param([4])+Param([7]))");
    EXPECT_EQ(e.nodes()[0].operands, (Idx{0}));  // unchanged

    // A map that lacks any element the expression reads throws.
    expect_throw_text<std::out_of_range>([&] { (void)e.another_object(q, {{0, 4}}); },
                                         "invalid unordered_map<K, T> key");
}

// Random expression trees over a few elements (sums, products, constants and
// the same elements read many times): back-propagation against central
// finite differences of the evaluation.
TEST(ExpressionChainRule, RandomTreesMatchFiniteDifferences) {
    constexpr std::size_t kElements = 4;
    // The fixed seed makes every run draw the same trees and points.
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> value(-1.5, 1.5);
    std::uniform_int_distribution<int> pick(0, 5);
    std::uniform_int_distribution<std::size_t> element(0, kElements - 1);

    for (int trial = 0; trial < 40; ++trial) {
        // A fresh parameter per trial starts each trial's gradients clean.
        auto p = Parameter::create();
        p->set_dims({2, 2});

        std::function<ParamExpression(int)> build = [&](int depth) -> ParamExpression {
            // Depth 0 forces a leaf, so no tree nests more than four operators. Choice 0 also
            // gives leaves above that depth.
            const int op = depth == 0 ? 0 : pick(rng);
            switch (op) {
            case 1: return build(depth - 1) + build(depth - 1);
            case 2: return build(depth - 1) * build(depth - 1);
            case 3: return build(depth - 1) * value(rng);
            case 4: return value(rng) + build(depth - 1);
            case 5: {
                ParamExpression e = build(depth - 1);
                // The product reads one subtree twice, so the chain rule must add both uses,
                // 2e·e'.
                return e * e;  // shared subtree
            }
            default: return ParamExpression(p, element(rng));
            }
        };
        ParamExpression e = build(4);

        std::vector<double> v(kElements);
        for (auto& a : v) a = value(rng);
        const auto eval_at = [&](const std::vector<double>& at) {
            p->bind(at.data());
            e.calculate_expression_val();
            return e.get_expression_val();
        };

        const double h = 1e-5;
        std::vector<double> numeric(kElements);
        for (std::size_t k = 0; k < kElements; ++k) {
            auto plus = v, minus = v;
            plus[k] += h;
            minus[k] -= h;
            // The central difference has error of order h², about 1e-10 here, far below the
            // tolerance.
            numeric[k] = (eval_at(plus) - eval_at(minus)) / (2 * h);
        }

        const double g = value(rng);
        // The last evaluation was at a shifted point. Caches must be refilled at v before the
        // gradient pass reads them.
        eval_at(v);
        e.calculate_gradient_val(g);
        for (std::size_t k = 0; k < kElements; ++k) {
            const double expected = g * numeric[k];
            // The tolerance is absolute near zero and relative for large gradients.
            EXPECT_NEAR(p->gradients()[k], expected, 1e-6 * (1.0 + std::abs(expected)))
                << "trial " << trial << " element " << k << " expression " << e.to_string();
        }
    }
}

// Expressions made from one another share their node list: an expression that
// is not the newest of its list appends to a copy, and every expression keeps
// its own nodes, value and caches.
TEST_F(TwoElements, BranchesOfOneChainStayIndependent) {
    bind(3, 5);
    // (3 + 5) * 2 = 16.
    const ParamExpression base = (x + y) * 2.0;  // 16
    ParamExpression doubled = base * 2.0;        // appended in place
    ParamExpression plus_x = base + x;           // base is no longer the newest
    ParamExpression again = doubled * y;
    for (ParamExpression* e : {&doubled, &plus_x, &again}) e->calculate_expression_val();
    EXPECT_EQ(doubled.get_expression_val(), 32.0);
    EXPECT_EQ(plus_x.get_expression_val(), 19.0);
    EXPECT_EQ(again.get_expression_val(), 160.0);
    // The shared list grew after base was made, yet base still counts its own four nodes.
    EXPECT_EQ(base.node_count(), 4u);
    // Evaluating the later expressions does not fill base's value.
    EXPECT_EQ(base.get_expression_val(), 0.0);  // never evaluated itself
    EXPECT_EQ(plus_x.to_string(), "(2*(Param([0])+Param([1]))+Param([0]))");
    EXPECT_EQ(again.to_string(), "2*2*(Param([0])+Param([1]))*Param([1])");

    // A copy keeps the values of its evaluation when the original is evaluated again.
    ParamExpression copy = again;
    bind(1, 1);
    again.calculate_expression_val();
    // At (1, 1): (1 + 1) * 2 * 2 * 1 = 8.
    EXPECT_EQ(again.get_expression_val(), 8.0);
    EXPECT_EQ(copy.get_expression_val(), 160.0);
}

// Chains far deeper than a recursive walk could follow on a small stack:
// value, chain rule and text of sum(i * x_i)-like chains against closed forms.
TEST(ExpressionDepth, LongChainsEvaluateAndDifferentiate) {
    auto p = Parameter::create();
    p->set_dims({2});
    const double v[] = {0.5, -2.0};
    p->bind(v);
    const ParamExpression x(p, 0), y(p, 1);

    constexpr int kSteps = 300000;
    ParamExpression e = x;
    // Every third step (i = 2, 5, …) adds y, and the others multiply by 1.0. That gives 100000
    // reads of y.
    for (int i = 0; i < kSteps; ++i) e = (i % 3 == 2) ? e + y : e * 1.0;
    e.calculate_expression_val();
    const int y_count = kSteps / 3;
    // 0.5 + 100000 * -2 = -199999.5.
    EXPECT_DOUBLE_EQ(e.get_expression_val(), 0.5 + y_count * -2.0);
    e.calculate_gradient_val(2.0);
    // Every factor is 1, so seed 2 passes to x once and to y once per read.
    EXPECT_EQ(p->gradients(), (std::vector<double>{2.0, 2.0 * y_count}));
    // y is read 100000 times but listed once among the placeholders.
    EXPECT_EQ(e.placeholders(), (std::set<std::size_t>{0, 1}));

    ParamExpression product = x;
    for (int i = 0; i < kSteps; ++i) product = product * x;  // x^(kSteps+1) at x = 0.5: 0
    product.calculate_expression_val();
    // 0.5 to the power 300001 underflows to zero.
    EXPECT_EQ(product.get_expression_val(), 0.0);
    ParamExpression scaled = x;
    for (int i = 0; i < kSteps; ++i) scaled = scaled * 1.0 + 0.0;
    // Each step wraps the text as "(1*…+0)", which adds 6 characters to the 10 of "Param([0])".
    // After one step: "(1*Param([0])+0)" is 16 characters.
    EXPECT_EQ(scaled.to_string().size(), std::size_t(kSteps) * 6 + 10);
}
