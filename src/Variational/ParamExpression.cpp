#include "Variational/ParamExpression.h"

#include <stdexcept>
#include <utility>

#include "Variational/TextFormat.h"

namespace Tavro3 {
namespace OMCParamSystem {

namespace {

using Nodes = std::vector<ExpressionNode>;

// Every node and operand access is checked: a malformed node (for instance
// the root made by combining onto an empty expression, whose first operand is
// position 2^64-1) throws instead of reading outside the node list.
const ExpressionNode& node_at(const Nodes& nodes, std::size_t pos) {
    if (pos >= nodes.size()) throw std::out_of_range("invalid vector subscript");
    return nodes[pos];
}

std::size_t operand(const ExpressionNode& node, std::size_t k) {
    if (k >= node.operands.size()) throw std::out_of_range("invalid vector subscript");
    return node.operands[k];
}

const Parameter& parameter_of(const std::shared_ptr<Parameter>& p) {
    if (!p) throw std::runtime_error("ParamExpression: the expression has no parameter");
    return *p;
}

double evaluate(Nodes& nodes, const std::shared_ptr<Parameter>& param, std::size_t pos) {
    node_at(nodes, pos);
    ExpressionNode& node = nodes[pos];
    switch (node.kind) {
    case ExpressionNode::ADD: {
        const double second = evaluate(nodes, param, operand(node, 1));
        const double first = evaluate(nodes, param, operand(node, 0));
        return node.value = first + second;
    }
    case ExpressionNode::MUL: {
        const double second = evaluate(nodes, param, operand(node, 1));
        const double first = evaluate(nodes, param, operand(node, 0));
        return node.value = second * first;
    }
    case ExpressionNode::MUL_CONST:
        return evaluate(nodes, param, operand(node, 0)) * node.value;
    case ExpressionNode::CONST:
        return node.value;
    case ExpressionNode::VARIABLE:
        return node.value = parameter_of(param).value_at(operand(node, 0));
    case ExpressionNode::ADD_CONST:
        return evaluate(nodes, param, operand(node, 0)) + node.value;
    default:
        return 0.0;
    }
}

double cached(const Nodes& nodes, std::size_t pos) {
    const ExpressionNode& node = node_at(nodes, pos);
    switch (node.kind) {
    case ExpressionNode::MUL_CONST:
        return cached(nodes, operand(node, 0)) * node.value;
    case ExpressionNode::ADD_CONST:
        return cached(nodes, operand(node, 0)) + node.value;
    default:
        return node.value;
    }
}

void back_propagate(const Nodes& nodes, Parameter* param, std::size_t pos, double x) {
    const ExpressionNode& node = node_at(nodes, pos);
    switch (node.kind) {
    case ExpressionNode::ADD:
        back_propagate(nodes, param, operand(node, 0), x);
        back_propagate(nodes, param, operand(node, 1), x);
        break;
    case ExpressionNode::MUL: {
        const std::size_t a = operand(node, 0);
        const std::size_t b = operand(node, 1);
        back_propagate(nodes, param, a, cached(nodes, b) * x);
        back_propagate(nodes, param, b, x * cached(nodes, a));
        break;
    }
    case ExpressionNode::MUL_CONST:
        back_propagate(nodes, param, operand(node, 0), x * node.value);
        break;
    case ExpressionNode::ADD_CONST:
        back_propagate(nodes, param, operand(node, 0), x);
        break;
    case ExpressionNode::VARIABLE: {
        const std::size_t flat = operand(node, 0);
        if (!param) throw std::runtime_error("ParamExpression: the expression has no parameter");
        param->add_gradient(flat, x);
        break;
    }
    default:
        break;
    }
}

std::string text(const Nodes& nodes, const std::shared_ptr<Parameter>& param, std::size_t pos) {
    const ExpressionNode& node = node_at(nodes, pos);
    switch (node.kind) {
    case ExpressionNode::ADD:
        return "(" + text(nodes, param, operand(node, 0)) + "+" +
               text(nodes, param, operand(node, 1)) + ")";
    case ExpressionNode::MUL:
        return text(nodes, param, operand(node, 0)) + "*" + text(nodes, param, operand(node, 1));
    case ExpressionNode::MUL_CONST:
        return VariationalText::format_number(node.value) + "*" + text(nodes, param, operand(node, 0));
    case ExpressionNode::CONST:
        return VariationalText::format_number(node.value);
    case ExpressionNode::VARIABLE: {
        const std::size_t flat = operand(node, 0);
        const Parameter& p = parameter_of(param);
        std::string label = p.label_at(flat);
        if (!label.empty()) return label;
        return "Param([" + VariationalText::join_coordinates(p.index_to_multi(flat)) + "])";
    }
    case ExpressionNode::ADD_CONST:
        return "(" + text(nodes, param, operand(node, 0)) + "+" +
               VariationalText::format_number(node.value) + ")";
    default:
        return std::string();
    }
}

}  // namespace

ParamExpression::ParamExpression(std::shared_ptr<Parameter> parameter, std::size_t flat_index)
    : nodes_{ExpressionNode{ExpressionNode::VARIABLE, 0.0, {flat_index}}},
      placeholders_{flat_index},
      parameter_(std::move(parameter)) {}

void ParamExpression::combine(ExpressionNode::Kind kind, const ParamExpression& other) {
    if (&other == this) {
        const ParamExpression copy(other);
        combine(kind, copy);
        return;
    }
    if (!parameter_)
        parameter_ = other.parameter_;
    else if (other.parameter_ != parameter_)
        throw std::runtime_error("parameter must same.");

    const std::size_t n = nodes_.size();
    nodes_.reserve(n + other.nodes_.size() + 1);
    for (const ExpressionNode& node : other.nodes_) {
        nodes_.push_back(node);
        if (node.kind != ExpressionNode::CONST && node.kind != ExpressionNode::VARIABLE)
            for (std::size_t& op : nodes_.back().operands) op += n;
    }
    const std::size_t m = nodes_.size();
    // With no nodes before, n - 1 wraps to 2^64-1: a root that every checked
    // access refuses.
    nodes_.push_back(ExpressionNode{kind, 0.0, {n - 1, m - 1}});
    placeholders_.insert(other.placeholders_.begin(), other.placeholders_.end());
}

void ParamExpression::apply_constant(ExpressionNode::Kind kind, double c) {
    const std::size_t n = nodes_.size();
    nodes_.push_back(ExpressionNode{kind, c, {n - 1}});
}

ParamExpression ParamExpression::operator+(const ParamExpression& other) const {
    ParamExpression r(*this);
    r.combine(ExpressionNode::ADD, other);
    return r;
}

ParamExpression ParamExpression::operator*(const ParamExpression& other) const {
    ParamExpression r(*this);
    r.combine(ExpressionNode::MUL, other);
    return r;
}

ParamExpression ParamExpression::operator+(double c) const {
    ParamExpression r(*this);
    r.apply_constant(ExpressionNode::ADD_CONST, c);
    return r;
}

ParamExpression ParamExpression::operator*(double c) const {
    ParamExpression r(*this);
    r.apply_constant(ExpressionNode::MUL_CONST, c);
    return r;
}

ParamExpression operator+(double c, const ParamExpression& e) { return e + c; }
ParamExpression operator*(double c, const ParamExpression& e) { return e * c; }

void ParamExpression::calculate_expression_val() {
    if (nodes_.empty()) return;
    evaluate(nodes_, parameter_, nodes_.size() - 1);
}

double ParamExpression::get_expression_val() const {
    if (nodes_.empty()) return 0.0;
    return cached(nodes_, nodes_.size() - 1);
}

void ParamExpression::calculate_gradient_val(double dg_div_df) {
    if (nodes_.empty()) return;
    back_propagate(nodes_, parameter_.get(), nodes_.size() - 1, dg_div_df);
}

ParamExpression ParamExpression::another_object(
    std::shared_ptr<Parameter> parameter,
    const std::unordered_map<std::size_t, std::size_t>& old_idx__new_idx) const {
    ParamExpression r;
    r.parameter_ = std::move(parameter);
    for (std::size_t p : placeholders_) {
        auto it = old_idx__new_idx.find(p);
        if (it == old_idx__new_idx.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        r.placeholders_.insert(it->second);
    }
    r.nodes_.reserve(nodes_.size());
    for (const ExpressionNode& node : nodes_) {
        r.nodes_.push_back(node);
        if (node.kind != ExpressionNode::VARIABLE) continue;
        const std::size_t flat = operand(node, 0);
        auto it = old_idx__new_idx.find(flat);
        if (it == old_idx__new_idx.end())
            throw std::runtime_error(
                "ParamExpression::another_object : old_idx__new_idx is invalid");
        r.nodes_.back().operands[0] = it->second;
    }
    return r;
}

std::size_t ParamExpression::first_placeholder_idx() const {
    if (placeholders_.size() != 1)
        throw std::runtime_error(
            "ParamExpression::first_placeholder_idx : The ParamExpression object has no "
            "placeholder.");
    if (!is_variable())
        throw std::runtime_error(
            "ParamExpression::first_placeholder_idx : The ParamExpression object is not a "
            "variable");
    return *placeholders_.begin();
}

bool ParamExpression::is_variable() const {
    return !nodes_.empty() && nodes_.back().kind == ExpressionNode::VARIABLE;
}

std::string ParamExpression::to_string() const {
    if (nodes_.empty()) return std::string();
    return text(nodes_, parameter_, nodes_.size() - 1);
}

}  // namespace OMCParamSystem
}  // namespace Tavro3
