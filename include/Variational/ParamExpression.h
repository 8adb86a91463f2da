#pragma once
// Expressions over elements of a parameter tensor: sums and products of
// elements and numbers, with evaluation, chain-rule back-propagation into the
// parameter's gradient slots, re-indexing and a text form.
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Variational/ExpressionNode.h"
#include "Variational/Parameter.h"

namespace Tavro3 {
namespace OMCParamSystem {

class ParamExpression {
public:
    // The empty expression: no nodes, no placeholders, no parameter.
    ParamExpression() = default;
    // One element of `parameter`: a single VARIABLE node reading `flat_index`.
    ParamExpression(std::shared_ptr<Parameter> parameter, std::size_t flat_index);

    ParamExpression operator+(const ParamExpression& other) const;
    ParamExpression operator*(const ParamExpression& other) const;
    ParamExpression operator+(double c) const;
    ParamExpression operator*(double c) const;

    // In place: appends `other`'s nodes and a new root of kind ADD or MUL.
    // Expressions over different parameters are refused ("parameter must same.").
    void combine(ExpressionNode::Kind kind, const ParamExpression& other);
    // In place: appends a MUL_CONST or ADD_CONST root over the former root.
    void apply_constant(ExpressionNode::Kind kind, double c);

    // Evaluates against the values bound to the parameter, filling the caches.
    void calculate_expression_val();
    // The root's value from the caches, without reading the parameter.
    double get_expression_val() const;
    // Adds d(objective)/d(element) = dg_div_df * d(expression)/d(element) to
    // the parameter's gradient slots, using the caches of the last evaluation.
    void calculate_gradient_val(double dg_div_df);

    // The same expression re-indexed onto `parameter` through `old_idx__new_idx`.
    ParamExpression another_object(
        std::shared_ptr<Parameter> parameter,
        const std::unordered_map<std::size_t, std::size_t>& old_idx__new_idx) const;

    // Flat index of an expression that is a single element.
    std::size_t first_placeholder_idx() const;
    bool is_variable() const;

    std::shared_ptr<Parameter> parameter() const { return parameter_; }
    const std::set<std::size_t>& placeholders() const { return placeholders_; }
    const std::vector<ExpressionNode>& nodes() const { return nodes_; }

    std::string to_string() const;

private:
    std::vector<ExpressionNode> nodes_;
    std::set<std::size_t> placeholders_;
    std::shared_ptr<Parameter> parameter_;
};

// A number on the left gives the same expression as on the right.
ParamExpression operator+(double c, const ParamExpression& e);
ParamExpression operator*(double c, const ParamExpression& e);

}  // namespace OMCParamSystem
}  // namespace Tavro3
