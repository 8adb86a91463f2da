// Parameter tensors: shapes, strides, flat positions, labels and binding.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Variational/NdArray.h"
#include "Variational/Parameter.h"
#include "support/ExpectThrow.h"

using Tavro3::IndexOutOfBoundsException;
using Tavro3::NdArrayBase;
using Tavro3::Parameter;
using Idx = std::vector<std::size_t>;

namespace {

}  // namespace

// Each stride is the product of the sizes after its dimension. For {2, 3, 4} that is 3*4 = 12,
// then 4, then 1, and the total is 2*3*4 = 24. A zero is accepted as the last size: {3, 0} gives
// strides {0, 1} and a total of 0.
TEST(NdArrayShape, SizesGiveRowMajorStridesAndTotal) {
    struct Case {
        Idx dims, strides;
        std::size_t total;
    };
    const std::vector<Case> cases = {
        {{2, 3}, {3, 1}, 6}, {{4}, {1}, 4}, {{2, 3, 4}, {12, 4, 1}, 24},
        {{3, 0}, {0, 1}, 0}, {{0}, {1}, 0},
    };
    for (const auto& c : cases) {
        NdArrayBase a;
        a.set_dims(c.dims);
        EXPECT_EQ(a.dims(), c.dims);
        EXPECT_EQ(a.strides(), c.strides);
        EXPECT_EQ(a.total(), c.total);
    }
}

// A shape is refused, with the former one kept whole, when a zero size comes before the last
// dimension or when the product of the sizes does not stay below the largest size_t.
TEST(NdArrayShape, RefusedSizesLeaveTheFormerShape) {
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    const std::vector<Idx> refused = {
        {0, 3}, {2, 0, 5},
        {std::size_t(1) << 32, std::size_t(1) << 32},  // product reaches 2^64
        {3, max / 3},                                  // equal to the quotient
    };
    for (const auto& dims : refused) {
        NdArrayBase a;
        a.set_dims({2, 3});
        expect_throw_text<std::runtime_error>([&] { a.set_dims(dims); },
                                              "NdArrayBase : failed to set dim_size_s\n");
        EXPECT_EQ(a.dims(), (Idx{2, 3}));
        EXPECT_EQ(a.strides(), (Idx{3, 1}));
        EXPECT_EQ(a.total(), 6u);
    }
    NdArrayBase a;
    // Here 3 * (max / 3 - 1) = max - 3, the largest accepted product for these sizes.
    a.set_dims({3, max / 3 - 1});  // just below the quotient is accepted
    EXPECT_EQ(a.total(), 3 * (max / 3 - 1));
    // An empty list throws nothing and leaves the shape as it was.
    a.set_dims({});
    EXPECT_EQ(a.dims(), (Idx{3, max / 3 - 1}));
}

// flat_index sums coordinate times stride over the coordinates given and then checks only that sum
// against the total. For shape {2, 3}, {1, 2} gives 1*3 + 2 = 5, and {1} alone gives 3.
TEST(NdArrayShape, FlatIndexBoundsOnlyTheFlatPosition) {
    NdArrayBase a;
    a.set_dims({2, 3});
    EXPECT_EQ(a.flat_index({1, 2}), 5u);
    EXPECT_EQ(a.flat_index({1}), 3u);
    EXPECT_EQ(a.flat_index({}), 0u);
    // 0*3 + 5 = 5 is below the total of 6, so a second coordinate past its size of 3 still passes.
    EXPECT_EQ(a.flat_index({0, 5}), 5u);
    // 2*3 + 0 = 6 reaches the total of 6, so it is refused.
    EXPECT_THROW(a.flat_index({2, 0}), IndexOutOfBoundsException);
    EXPECT_THROW(a.flat_index({1, 3}), IndexOutOfBoundsException);
    // A coordinate beyond the shape's rank throws out_of_range rather than the library's own
    // exception.
    expect_throw_text<std::out_of_range>([&] { a.flat_index({0, 0, 0}); },
                                         "invalid vector subscript");
    // The running sum is past the total before the third coordinate is read.
    EXPECT_THROW(a.flat_index({2, 0, 0}), IndexOutOfBoundsException);
    // A coordinate whose product wraps past 2^64 is out of bounds, not position 0.
    EXPECT_THROW(a.flat_index({std::size_t(1) << 63, 0}), IndexOutOfBoundsException);
    // A default-constructed exception reports this fixed text.
    EXPECT_STREQ(IndexOutOfBoundsException().what(), "Unknown exception");
}

// Every flat position below the total maps to coordinates within the sizes and back to the same
// position. The position equal to the total gives an empty list.
TEST(NdArrayShape, FlatIndexAndMultiIndexRoundTrip) {
    for (const Idx& dims : {Idx{7}, Idx{2, 3}, Idx{3, 1, 4}, Idx{2, 2, 2, 5}}) {
        NdArrayBase a;
        a.set_dims(dims);
        for (std::size_t i = 0; i < a.total(); ++i) {
            const Idx multi = a.index_to_multi(i);
            ASSERT_EQ(multi.size(), dims.size());
            for (std::size_t k = 0; k < dims.size(); ++k) EXPECT_LT(multi[k], dims[k]);
            EXPECT_EQ(a.flat_index(multi), i);
        }
        EXPECT_TRUE(a.index_to_multi(a.total()).empty());
    }
}

TEST(ParameterTensor, MultiIndexOfFlatPositions) {
    auto p = Parameter::create();
    p->set_dims({2, 3});
    // 5 / 3 = 1 and 5 % 3 = 2 give {1, 2}.
    EXPECT_EQ(p->index_to_multi(5), (Idx{1, 2}));
    EXPECT_EQ(p->index_to_multi(0), (Idx{0, 0}));
    EXPECT_TRUE(p->index_to_multi(6).empty());
    p->set_dims({3, 0});
    // With a total of 0, position 0 is already past the tensor.
    EXPECT_TRUE(p->index_to_multi(0).empty());
}

// Added dimensions get empty labels, and the gradients are resized to the new total of 2*2*3 = 12.
TEST(ParameterTensor, SetDimsKeepsLabelsAndGradientShape) {
    auto p = Parameter::create();
    p->set_dims_info({2, 2}, {"row", "col"});
    p->set_dims({2, 2, 3});
    EXPECT_EQ(p->dim_labels(), (std::vector<std::string>{"row", "col", ""}));
    EXPECT_EQ(p->size(), 12u);
    EXPECT_EQ(p->gradients().size(), 12u);
    EXPECT_EQ(p->value_array().dims(), (Idx{2, 2, 3}));

    // A refused shape changes nothing, labels included.
    EXPECT_THROW(p->set_dims({0, 4}), std::runtime_error);
    EXPECT_EQ(p->size(), 12u);
    EXPECT_EQ(p->dim_labels().size(), 3u);

    // An empty list keeps the shape but empties the dimension labels.
    p->set_dims({});
    EXPECT_EQ(p->size(), 12u);
    EXPECT_EQ(p->gradients().size(), 12u);
    EXPECT_TRUE(p->dim_labels().empty());
}

// The three refusals cover differing counts of sizes and labels, a repeated label, and a zero size
// before the last dimension. None of them changes the size, the gradients, the labels or the label
// map.
TEST(ParameterTensor, SetDimsInfoRefusalsLeaveTheParameterUnchanged) {
    auto p = Parameter::create();
    p->set_dims_info({3}, {"a"});
    expect_throw_text<std::runtime_error>(
        [&] { p->set_dims_info({2}, {"x", "y"}); },
        "Parameter: Error, set_dims_info, dim_size_s.size() should be same with "
        "dim_label_s.size()");
    expect_throw_text<std::runtime_error>(
        [&] { p->set_dims_info({2, 2}, {"x", "x"}); },
        "Parameter: Error, set_dims_info, can't use same labels");
    EXPECT_THROW(p->set_dims_info({0, 2}, {"x", "y"}), std::runtime_error);
    EXPECT_EQ(p->size(), 3u);
    EXPECT_EQ(p->gradients().size(), 3u);
    EXPECT_EQ(p->dim_labels(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(p->dims_by_label().size(), 1u);

    // dims_by_label maps each label to its dimension's position in the list, not to its size.
    p->set_dims_info({2, 2}, {"b", "a"});
    EXPECT_EQ(p->dims_by_label().at("a"), 1u);
    EXPECT_EQ(p->dims_by_label().at("b"), 0u);
}

TEST(ParameterTensor, ElementLabels) {
    auto p = Parameter::create();
    p->set_dims({2, 3});
    // set_label returns the flat position of the element, here 1*3 + 1 = 4.
    EXPECT_EQ(p->set_label({1, 1}, "theta"), 4u);
    EXPECT_EQ(p->pos_at("theta"), 4u);
    EXPECT_EQ(p->label_at(4), "theta");
    EXPECT_EQ(p->label_at(3), "");

    // A used label is refused for any element, the same one included.
    for (const Idx& idx : {Idx{1, 1}, Idx{0, 0}})
        expect_throw_text<std::runtime_error>(
            [&] { p->set_label(idx, "theta"); },
            "Can't set same label to different data element of the parameter");
    // An index past the tensor records nothing.
    EXPECT_THROW(p->set_label({2, 0}, "phi"), IndexOutOfBoundsException);
    EXPECT_THROW(p->pos_at("phi"), std::runtime_error);

    // Relabelled: found under both labels, shows the latest.
    p->set_label({0, 2}, "a");
    // The earlier label "a" still finds the element after it is relabelled "b".
    p->set_label({0, 2}, "b");
    EXPECT_EQ(p->pos_at("a"), 2u);
    EXPECT_EQ(p->pos_at("b"), 2u);
    EXPECT_EQ(p->label_at(2), "b");

    expect_throw_text<std::runtime_error>([&] { p->pos_at("zz"); },
                                          "Parameter: Error, pos_at, no element with label(zz)");
}

TEST(ParameterTensor, BindStates) {
    auto p = Parameter::create();
    // Unbound: every element reads 0.
    EXPECT_EQ(p->value_at(0), 0.0);
    EXPECT_EQ(p->value_at(123), 0.0);

    const double values[] = {1.5, -2.0, 3.25};
    expect_throw_text<std::runtime_error>([&] { p->bind(values); },
                                          "NdArray: Before bind data,should set dims first");
    // The refused bind still sets the bound flag.
    EXPECT_TRUE(p->is_bound());
    expect_throw_text<std::runtime_error>([&] { p->value_at(0); }, "NdArray: No data is bound");

    p->set_dims({3});
    expect_throw_text<std::runtime_error>([&] { p->bind(nullptr); }, "NdArray: No data to bind");

    p->bind(values);
    EXPECT_EQ(p->value_at(0), 1.5);
    EXPECT_EQ(p->value_at(2), 3.25);
    // Gradients accumulate per position, so position 1 holds 0.5 + 0.25 = 0.75.
    p->add_gradient(1, 0.5);
    p->add_gradient(1, 0.25);
    p->add_expectation(2.0);
    EXPECT_EQ(p->gradients(), (std::vector<double>{0.0, 0.75, 0.0}));
    EXPECT_EQ(p->expectation(), 2.0);

    // A refused bind keeps the former values; a new bind zeroes the accumulators.
    EXPECT_THROW(p->bind(nullptr), std::runtime_error);
    EXPECT_EQ(p->value_at(1), -2.0);
    const double other[] = {7.0, 8.0, 9.0};
    p->bind(other);
    EXPECT_EQ(p->value_at(1), 8.0);
    EXPECT_EQ(p->gradients(), (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(p->expectation(), 0.0);

    // set_dims keeps the binding; set_dims_info clears it.
    p->set_dims({3});
    EXPECT_EQ(p->value_at(2), 9.0);
    p->set_dims_info({3}, {"k"});
    EXPECT_FALSE(p->is_bound());
    EXPECT_EQ(p->value_at(2), 0.0);
}

// After bind, the values read come from the library's own copy, not from the caller's buffer.
TEST(ParameterTensor, BindCopiesTheCallersValues) {
    auto p = Parameter::create();
    p->set_dims({2});
    {
        std::vector<double> temporary = {0.25, 0.75};
        p->bind(temporary.data());
        temporary.assign({99.0, 99.0});
    }
    // The caller's buffer is gone or changed; the bound values are not.
    EXPECT_EQ(p->value_at(0), 0.25);
    EXPECT_EQ(p->value_at(1), 0.75);
}

TEST(ParameterTensor, IndicesPastAReshapedTensorAreRefused) {
    auto p = Parameter::create();
    p->set_dims({4});
    const double values[] = {1, 2, 3, 4};
    p->bind(values);
    // Reshaping to {2} keeps the binding but bounds positions by the new total of 2. Position 3
    // then throws out_of_range, and the gradients shrink to two.
    p->set_dims({2});
    EXPECT_EQ(p->value_at(1), 2.0);
    EXPECT_THROW(p->value_at(3), std::out_of_range);
    EXPECT_THROW(p->add_gradient(3, 1.0), std::out_of_range);
    EXPECT_EQ(p->gradients().size(), 2u);
}
