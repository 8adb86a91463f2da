#pragma once
// Expressions over elements of a parameter tensor: sums and products of
// elements and numbers, with evaluation, chain-rule back-propagation into the
// parameter's gradient slots, re-indexing and a text form.
//
// Storage: an expression is a prefix of an append-only node list that copies
// share, so that an operator appended to the newest expression of a chain
// costs the same whatever the chain's length; an expression that is not the
// newest one of its list copies its prefix once before it appends. The cached
// node values are per expression and copied only when written while shared.
// Evaluation, back-propagation and the text form walk the nodes with explicit
// stacks, so a chain of any depth needs no deeper call stack.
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
    // Copies share the node list and, until one of them writes, the caches. A
    // move is a copy, so that a moved-from expression stays whole.
    ParamExpression(const ParamExpression&) = default;
    ParamExpression& operator=(const ParamExpression&) = default;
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
    const std::set<std::size_t>& placeholders() const;
    // A copy of the nodes, each ADD, MUL and VARIABLE node carrying its cached value.
    std::vector<ExpressionNode> nodes() const;
    std::size_t node_count() const { return count_; }

    std::string to_string() const;

private:
    struct NodeStore;
    using Cache = std::vector<double>;

    // The store in which this expression may append, holding exactly its nodes.
    void make_appendable();
    // The cache, owned by this expression alone and `count_` entries long.
    Cache& writable_cache();

    // Nodes [0, count_) of the store are this expression's; null when empty.
    std::shared_ptr<NodeStore> store_;
    std::size_t count_ = 0;
    // Cached values of ADD, MUL and VARIABLE nodes by position; a position
    // past the end (or a null cache) reads 0.0. Never longer than count_.
    std::shared_ptr<Cache> cache_;
    std::shared_ptr<const std::set<std::size_t>> placeholders_;
    std::shared_ptr<Parameter> parameter_;
};

// A number on the left gives the same expression as on the right.
ParamExpression operator+(double c, const ParamExpression& e);
ParamExpression operator*(double c, const ParamExpression& e);

}  // namespace OMCParamSystem
}  // namespace Tavro3
