// Gradient results: element reads, shapes and text forms.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Variational/DiffMethod.h"
#include "Variational/Results.h"
#include "support/ExpectThrow.h"

using Tavro3::IndexOutOfBoundsException;
using Tavro3::OrmelResult::ResGradients;
using Tavro3::OrmelResult::ResGradientsAndExpectation;
using Tavro3::OrmelResult::ResN;
using Idx = std::vector<std::size_t>;

namespace {

// Builds a gradient result by passing values and dimensions to assign, so every test reads results
// filled the same way. An empty dims list leaves whatever shape the result already has.
ResGradients make(const std::vector<double>& values, const Idx& dims) {
    ResGradients r;
    r.assign(values, dims);
    return r;
}

}  // namespace

// The untitled form lists each value as Parameter.at with its row-major coordinates. The titled
// form wraps that same text in gradient(double):{...}, so the two forms change together.
TEST(ResGradientsText, TitledAndUntitled) {
    const ResGradients r = make({0.1, -0.2, 0.3}, {3});
    EXPECT_EQ(r.to_string(false),
              "{Parameter.at([0]):0.1,Parameter.at([1]):-0.2,Parameter.at([2]):0.3}");
    EXPECT_EQ(r.to_string(true),
              "{gradient(double):{Parameter.at([0]):0.1,Parameter.at([1]):-0.2,"
              "Parameter.at([2]):0.3}}");
    // Shape {2,2} has strides {2,1}, so flat position 2 becomes [2/2, 2%2] = [1,0]. That is why
    // the third value, 3, prints at [1,0].
    EXPECT_EQ(make({1, 2, 3, 4}, {2, 2}).to_string(false),
              "{Parameter.at([0,0]):1,Parameter.at([0,1]):2,Parameter.at([1,0]):3,"
              "Parameter.at([1,1]):4}");
    // An empty result prints only the braces, and the titled form keeps its title around them.
    EXPECT_EQ(ResGradients().to_string(false), "{}");
    EXPECT_EQ(ResGradients().to_string(true), "{gradient(double):{}}");
    // Numbers in general notation.
    EXPECT_EQ(make({1e-07, 1234567}, {2}).to_string(false),
              "{Parameter.at([0]):1e-07,Parameter.at([1]):1.23457e+06}");
    // A shape covering fewer values still lists every value by its coordinates.
    EXPECT_EQ(make({5, 6, 7}, {1}).to_string(false),
              "{Parameter.at([0]):5,Parameter.at([1]):6,Parameter.at([2]):7}");
    // Without a shape there are no coordinates.
    EXPECT_EQ(make({5, 6}, {}).to_string(false), "{Parameter.at([]):5,Parameter.at([]):6}");
    // A shape without elements (a zero stride) still prints instead of dividing by zero.
    EXPECT_EQ(make({5, 6}, {3, 0}).to_string(false),
              "{Parameter.at([0,0]):5,Parameter.at([0,1]):6}");
}

// Multi-index reads combine coordinates with the strides: on a 2x2 shape, {1,0} gives 1*2+0 = 2,
// the third value, which is 3.
TEST(ResGradientsRead, MultiIndexAndFlatReads) {
    const ResGradients r = make({1, 2, 3, 4}, {2, 2});
    EXPECT_EQ(r.at(Idx{1, 0}), 3.0);
    // An empty index reads flat position 0.
    EXPECT_EQ(r.at(Idx{}), 1.0);
    // A coordinate past its dimension (2 in a dimension of 2) raises IndexOutOfBoundsException. An
    // index with more coordinates than the shape has fails with std::out_of_range instead, so
    // callers meet both kinds.
    EXPECT_THROW(r.at(Idx{2, 0}), IndexOutOfBoundsException);
    expect_throw_text<std::out_of_range>([&] { r.at(Idx{0, 0, 0}); }, "invalid vector subscript");
    // The flat overload reads the value list directly: position 3 is the last of four values, and
    // position 4 fails with std::out_of_range.
    EXPECT_EQ(r.at(std::size_t{3}), 4.0);
    expect_throw_text<std::out_of_range>([&] { r.at(std::size_t{4}); },
                                         "invalid vector subscript");
    EXPECT_EQ(r.size(), 4u);

    // Shape {1} over three values puts only coordinate 0 in range, although the text form still
    // lists all three values.
    const ResGradients narrow = make({5, 6, 7}, {1});
    EXPECT_EQ(narrow.at(Idx{0}), 5.0);
    EXPECT_THROW(narrow.at(Idx{1}), IndexOutOfBoundsException);

    // A shape past the values: the flat position passes, the value read fails.
    const ResGradients wide = make({5}, {3});
    // Coordinate 2 fits shape {3}, but flat slot 2 does not exist among one value, so the error is
    // std::out_of_range rather than IndexOutOfBoundsException.
    EXPECT_THROW(wide.at(Idx{2}), std::out_of_range);
}

// An empty dims list leaves the former {2,3} shape in place, even though it now covers 6 slots for
// only 2 values.
TEST(ResGradientsAssign, ShapeRules) {
    ResGradients r = make({1, 2, 3, 4, 5, 6}, {2, 3});
    r.assign({9, 8}, {});  // keeps the former shape
    EXPECT_EQ(r.gradients(), (std::vector<double>{9, 8}));
    EXPECT_EQ(r.shape().dims(), (Idx{2, 3}));

    // A refused shape keeps the old one, the new values stay.
    expect_throw_text<std::runtime_error>([&] { r.assign({1, 2, 3}, {0, 3}); },
                                          "NdArrayBase : failed to set dim_size_s\n");
    EXPECT_EQ(r.gradients(), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(r.shape().dims(), (Idx{2, 3}));
    // The total stays 6 from the old {2,3} shape, not 3 from the new values.
    EXPECT_EQ(r.shape().total(), 6u);

    // Assigning the result's own list must leave the values intact, and the new shape {3} gets
    // stride {1}.
    r.assign(r.gradients(), {3});  // its own list
    EXPECT_EQ(r.gradients(), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(r.shape().strides(), (Idx{1}));
}

// The text is a JSON-like object with the expectation first. The titled form prefixes "(gradient
// and expectation)" outside the braces, unlike the plain gradient's title, which goes inside.
TEST(ResGradientsAndExpectationText, WithExpectation) {
    const ResGradientsAndExpectation r(make({0.25}, {1}), -0.5);
    const std::string body =
        "{\"expectation\":-0.5,\"gradients\":{Parameter.at([0]):0.25}}";
    EXPECT_EQ(r.to_string(false), body);
    EXPECT_EQ(r.to_string(true), "(gradient and expectation)" + body);
    EXPECT_EQ(r.expectation_val(), -0.5);
    // data pairs the expectation with the raw gradient values.
    const auto data = r.data();
    EXPECT_EQ(data.first, -0.5);
    EXPECT_EQ(data.second, (std::vector<double>{0.25}));
    // Element reads go through to the wrapped gradients.
    EXPECT_EQ(r.at(Idx{0}), 0.25);
}

// A batch prints its element type's title in parentheses, then a list of each element's untitled
// text.
TEST(ResNText, BatchesOfBothKinds) {
    ResN<ResGradients> empty;
    EXPECT_EQ(empty.to_string(), "(gradient(double)):[]");
    EXPECT_EQ(empty.size(), 0u);

    // Each element keeps its own shape, and data returns each element's value list in order.
    ResN<ResGradients> two({make({1}, {1}), make({2, 3}, {2})});
    EXPECT_EQ(two.to_string(),
              "(gradient(double)):[{Parameter.at([0]):1},"
              "{Parameter.at([0]):2,Parameter.at([1]):3}]");
    EXPECT_EQ(two.data(), (std::vector<std::vector<double>>{{1}, {2, 3}}));
    EXPECT_EQ(two.at(1).gradients(), (std::vector<double>{2, 3}));

    // For expectation batches, data gives one (expectation, gradients) pair per element, in push
    // order.
    ResN<ResGradientsAndExpectation> withExp;
    withExp.push_back(ResGradientsAndExpectation(make({0.5}, {1}), 1.0));
    withExp.push_back(ResGradientsAndExpectation(make({-1}, {1}), 2.0));
    EXPECT_EQ(withExp.to_string(),
              "((gradient and expectation)):["
              "{\"expectation\":1,\"gradients\":{Parameter.at([0]):0.5}},"
              "{\"expectation\":2,\"gradients\":{Parameter.at([0]):-1}}]");
    const auto data = withExp.data();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1].first, 2.0);
    EXPECT_EQ(data[1].second, (std::vector<double>{-1}));

    // Out-of-range batch reads throw std::runtime_error naming the element type, not the
    // IndexOutOfBoundsException that element reads raise.
    expect_throw_text<std::runtime_error>([&] { two.at(2); },
                                          "ResN<ResGradients>::at : idx out of range\n");
    expect_throw_text<std::runtime_error>(
        [&] { withExp.at(2); }, "ResN<ResGradientsAndExpectation>::at : idx out of range\n");
}
