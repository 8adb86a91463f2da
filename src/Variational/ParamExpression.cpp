#include "Variational/ParamExpression.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "Variational/TextFormat.h"

namespace Tavro3 {
namespace OMCParamSystem {

// The node list that an expression and the expressions made from it share.
// Every read and append holds the mutex: an append may move the list while
// another expression over the same list is read on another thread.
struct ParamExpression::NodeStore {
    std::mutex mutex;
    std::vector<ExpressionNode> nodes;
};

namespace {

using Nodes = std::vector<ExpressionNode>;
using Cache = std::vector<double>;

// The nodes of one expression with its caches, as the walks below read them.
// Every node and operand access is checked: a malformed node (for instance
// the root made by combining onto an empty expression, whose first operand is
// position 2^64-1) throws instead of reading outside the expression.
struct View {
    const Nodes& nodes;
    std::size_t count;
    const Cache* cache;

    const ExpressionNode& at(std::size_t pos) const {
        if (pos >= count) throw std::out_of_range("invalid vector subscript");
        return nodes[pos];
    }
    double stored(std::size_t pos) const {
        return cache != nullptr && pos < cache->size() ? (*cache)[pos] : 0.0;
    }
};

std::size_t operand(const ExpressionNode& node, std::size_t k) {
    if (k >= node.operands.size()) throw std::out_of_range("invalid vector subscript");
    return node.operands[k];
}

const Parameter& parameter_of(const std::shared_ptr<Parameter>& p) {
    if (!p) throw std::runtime_error("ParamExpression: the expression has no parameter");
    return *p;
}

bool is_constant_step(ExpressionNode::Kind kind) {
    return kind == ExpressionNode::MUL_CONST || kind == ExpressionNode::ADD_CONST;
}

// The value of a node from the caches: a MUL_CONST or ADD_CONST node applies
// its constant to its operand's cached value, every other node gives its
// stored value. Chains of constant steps are followed down, then applied
// from the innermost step outwards.
double cached(const View& v, std::size_t pos) {
    std::vector<std::size_t> steps;
    const ExpressionNode* node = &v.at(pos);
    while (is_constant_step(node->kind)) {
        steps.push_back(pos);
        pos = operand(*node, 0);
        node = &v.at(pos);
    }
    double value = node->kind == ExpressionNode::CONST ? node->value : v.stored(pos);
    for (std::size_t k = steps.size(); k-- > 0;) {
        const ExpressionNode& step = v.nodes[steps[k]];
        value = step.kind == ExpressionNode::MUL_CONST ? value * step.value : value + step.value;
    }
    return value;
}

// Post-order evaluation with an explicit stack: an ADD or MUL node evaluates
// its second operand, then its first, then itself; the values of ADD, MUL and
// VARIABLE nodes are written into `cache` as they are computed, so the nodes
// evaluated before a failure keep their new values.
void evaluate(const View& v, Cache& cache, const std::shared_ptr<Parameter>& param) {
    struct Frame {
        std::size_t pos;
        int stage;
    };
    std::vector<Frame> frames{{v.count - 1, 0}};
    std::vector<double> values;
    while (!frames.empty()) {
        Frame& f = frames.back();
        const ExpressionNode& node = v.at(f.pos);
        switch (node.kind) {
        case ExpressionNode::ADD:
        case ExpressionNode::MUL: {
            if (f.stage == 0) {
                f.stage = 1;
                frames.push_back({operand(node, 1), 0});
            } else if (f.stage == 1) {
                f.stage = 2;
                frames.push_back({operand(node, 0), 0});
            } else {
                const double first = values.back();
                values.pop_back();
                const double second = values.back();
                const double value =
                    node.kind == ExpressionNode::ADD ? first + second : second * first;
                values.back() = value;
                cache[f.pos] = value;
                frames.pop_back();
            }
            break;
        }
        case ExpressionNode::MUL_CONST:
        case ExpressionNode::ADD_CONST:
            if (f.stage == 0) {
                f.stage = 1;
                frames.push_back({operand(node, 0), 0});
            } else {
                values.back() = node.kind == ExpressionNode::MUL_CONST
                                    ? values.back() * node.value
                                    : values.back() + node.value;
                frames.pop_back();
            }
            break;
        case ExpressionNode::CONST:
            values.push_back(node.value);
            frames.pop_back();
            break;
        case ExpressionNode::VARIABLE: {
            const double value = parameter_of(param).value_at(operand(node, 0));
            cache[f.pos] = value;
            values.push_back(value);
            frames.pop_back();
            break;
        }
        default:
            values.push_back(0.0);
            frames.pop_back();
            break;
        }
    }
}

// Pre-order back-propagation with an explicit stack: a node passes its
// derivative to its first operand's whole subtree before its second's, so the
// gradient slots receive their contributions in the order of a recursive walk.
void back_propagate(const View& v, Parameter* param, double x) {
    std::vector<std::pair<std::size_t, double>> pending{{v.count - 1, x}};
    while (!pending.empty()) {
        const auto [pos, d] = pending.back();
        pending.pop_back();
        const ExpressionNode& node = v.at(pos);
        switch (node.kind) {
        case ExpressionNode::ADD: {
            const std::size_t a = operand(node, 0);
            const std::size_t b = operand(node, 1);
            pending.emplace_back(b, d);
            pending.emplace_back(a, d);
            break;
        }
        case ExpressionNode::MUL: {
            const std::size_t a = operand(node, 0);
            const std::size_t b = operand(node, 1);
            const double to_a = cached(v, b) * d;
            const double to_b = d * cached(v, a);
            pending.emplace_back(b, to_b);
            pending.emplace_back(a, to_a);
            break;
        }
        case ExpressionNode::MUL_CONST:
            pending.emplace_back(operand(node, 0), d * node.value);
            break;
        case ExpressionNode::ADD_CONST:
            pending.emplace_back(operand(node, 0), d);
            break;
        case ExpressionNode::VARIABLE: {
            const std::size_t flat = operand(node, 0);
            if (!param) throw std::runtime_error("ParamExpression: the expression has no parameter");
            param->add_gradient(flat, d);
            break;
        }
        default:
            break;
        }
    }
}

std::string variable_text(const Parameter& p, std::size_t flat) {
    std::string label = p.label_at(flat);
    if (!label.empty()) return label;
    return "Param([" + VariationalText::join_coordinates(p.index_to_multi(flat)) + "])";
}

// The text form, written left to right: each pending item is either a piece
// of text or a node still to be written, pushed in reverse order of output.
std::string text(const View& v, const std::shared_ptr<Parameter>& param) {
    struct Item {
        bool is_node;
        std::size_t pos;
        std::string piece;
    };
    std::string out;
    std::vector<Item> pending;
    pending.push_back({true, v.count - 1, {}});
    const auto node_item = [](std::size_t pos) { return Item{true, pos, {}}; };
    const auto piece = [](std::string s) { return Item{false, 0, std::move(s)}; };
    while (!pending.empty()) {
        Item item = std::move(pending.back());
        pending.pop_back();
        if (!item.is_node) {
            out += item.piece;
            continue;
        }
        const ExpressionNode& node = v.at(item.pos);
        switch (node.kind) {
        case ExpressionNode::ADD: {
            const std::size_t a = operand(node, 0);
            const std::size_t b = operand(node, 1);
            pending.push_back(piece(")"));
            pending.push_back(node_item(b));
            pending.push_back(piece("+"));
            pending.push_back(node_item(a));
            pending.push_back(piece("("));
            break;
        }
        case ExpressionNode::MUL: {
            const std::size_t a = operand(node, 0);
            const std::size_t b = operand(node, 1);
            pending.push_back(node_item(b));
            pending.push_back(piece("*"));
            pending.push_back(node_item(a));
            break;
        }
        case ExpressionNode::MUL_CONST:
            pending.push_back(node_item(operand(node, 0)));
            out += VariationalText::format_number(node.value) + "*";
            break;
        case ExpressionNode::CONST:
            out += VariationalText::format_number(node.value);
            break;
        case ExpressionNode::VARIABLE:
            out += variable_text(parameter_of(param), operand(node, 0));
            break;
        case ExpressionNode::ADD_CONST:
            pending.push_back(piece("+" + VariationalText::format_number(node.value) + ")"));
            pending.push_back(node_item(operand(node, 0)));
            out += "(";
            break;
        default:
            break;
        }
    }
    return out;
}

const std::set<std::size_t>& no_placeholders() {
    static const std::set<std::size_t> empty;
    return empty;
}

// Made as the library loads (ProcessLocks.h): a child forked while another
// thread made it on first use would wait for ever for the making to end.
[[maybe_unused]] const std::set<std::size_t>& g_no_placeholders_made = no_placeholders();

}  // namespace

ParamExpression::ParamExpression(std::shared_ptr<Parameter> parameter, std::size_t flat_index)
    : store_(std::make_shared<NodeStore>()),
      count_(1),
      placeholders_(std::make_shared<const std::set<std::size_t>>(
          std::set<std::size_t>{flat_index})),
      parameter_(std::move(parameter)) {
    store_->nodes.push_back(ExpressionNode{ExpressionNode::VARIABLE, 0.0, {flat_index}});
}

void ParamExpression::make_appendable() {
    if (!store_) {
        store_ = std::make_shared<NodeStore>();
        return;
    }
    std::unique_lock<std::mutex> lock(store_->mutex);
    if (store_->nodes.size() == count_) return;
    // Another expression has appended after this one's nodes: continue in a
    // list of this expression's own.
    auto own = std::make_shared<NodeStore>();
    own->nodes.assign(store_->nodes.begin(),
                      store_->nodes.begin() + static_cast<std::ptrdiff_t>(count_));
    lock.unlock();
    store_ = std::move(own);
}

ParamExpression::Cache& ParamExpression::writable_cache() {
    if (!cache_ || cache_.use_count() > 1)
        cache_ = cache_ ? std::make_shared<Cache>(*cache_) : std::make_shared<Cache>();
    cache_->resize(count_, 0.0);
    return *cache_;
}

void ParamExpression::combine(ExpressionNode::Kind kind, const ParamExpression& other) {
    if (&other == this) {
        const ParamExpression copy(other);
        combine(kind, copy);
        return;
    }
    if (parameter_ && other.parameter_ != parameter_)
        throw std::runtime_error("parameter must same.");
    if (!parameter_) parameter_ = other.parameter_;

    // Other's nodes, read under its list's lock (which may be this one's).
    Nodes appended;
    if (other.store_) {
        std::lock_guard<std::mutex> lock(other.store_->mutex);
        appended.assign(other.store_->nodes.begin(),
                        other.store_->nodes.begin() + static_cast<std::ptrdiff_t>(other.count_));
    }
    const std::size_t n = count_;
    for (ExpressionNode& node : appended)
        if (node.kind != ExpressionNode::CONST && node.kind != ExpressionNode::VARIABLE)
            for (std::size_t& op : node.operands) op += n;
    const std::size_t m = n + appended.size();
    // With no nodes before, n - 1 wraps to 2^64-1: a root that every checked
    // access refuses.
    appended.push_back(ExpressionNode{kind, 0.0, {n - 1, m - 1}});

    make_appendable();
    {
        std::lock_guard<std::mutex> lock(store_->mutex);
        for (ExpressionNode& node : appended) store_->nodes.push_back(std::move(node));
    }
    // Other's cached values come along with its nodes; the new root reads 0.0.
    if (other.cache_ && !other.cache_->empty()) {
        count_ = n;
        Cache& cache = writable_cache();
        cache.insert(cache.end(), other.cache_->begin(), other.cache_->end());
    }
    count_ = m + 1;

    if (other.placeholders_) {
        if (!placeholders_) {
            placeholders_ = other.placeholders_;
        } else if (placeholders_ != other.placeholders_) {
            bool all_known = true;
            for (std::size_t p : *other.placeholders_)
                if (placeholders_->count(p) == 0) {
                    all_known = false;
                    break;
                }
            if (!all_known) {
                auto merged = std::make_shared<std::set<std::size_t>>(*placeholders_);
                merged->insert(other.placeholders_->begin(), other.placeholders_->end());
                placeholders_ = std::move(merged);
            }
        }
    }
}

void ParamExpression::apply_constant(ExpressionNode::Kind kind, double c) {
    const std::size_t n = count_;
    make_appendable();
    {
        std::lock_guard<std::mutex> lock(store_->mutex);
        store_->nodes.push_back(ExpressionNode{kind, c, {n - 1}});
    }
    count_ = n + 1;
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
    if (count_ == 0) return;
    Cache& cache = writable_cache();
    std::lock_guard<std::mutex> lock(store_->mutex);
    evaluate(View{store_->nodes, count_, &cache}, cache, parameter_);
}

double ParamExpression::get_expression_val() const {
    if (count_ == 0) return 0.0;
    std::lock_guard<std::mutex> lock(store_->mutex);
    return cached(View{store_->nodes, count_, cache_.get()}, count_ - 1);
}

void ParamExpression::calculate_gradient_val(double dg_div_df) {
    if (count_ == 0) return;
    std::lock_guard<std::mutex> lock(store_->mutex);
    back_propagate(View{store_->nodes, count_, cache_.get()}, parameter_.get(), dg_div_df);
}

const std::set<std::size_t>& ParamExpression::placeholders() const {
    return placeholders_ ? *placeholders_ : no_placeholders();
}

std::vector<ExpressionNode> ParamExpression::nodes() const {
    if (count_ == 0) return {};
    std::vector<ExpressionNode> copy;
    {
        std::lock_guard<std::mutex> lock(store_->mutex);
        copy.assign(store_->nodes.begin(),
                    store_->nodes.begin() + static_cast<std::ptrdiff_t>(count_));
    }
    const View view{copy, count_, cache_.get()};
    for (std::size_t i = 0; i < copy.size(); ++i) {
        const auto kind = copy[i].kind;
        if (kind == ExpressionNode::ADD || kind == ExpressionNode::MUL ||
            kind == ExpressionNode::VARIABLE)
            copy[i].value = view.stored(i);
    }
    return copy;
}

ParamExpression ParamExpression::another_object(
    std::shared_ptr<Parameter> parameter,
    const std::unordered_map<std::size_t, std::size_t>& old_idx__new_idx) const {
    ParamExpression r;
    r.parameter_ = std::move(parameter);
    auto placeholders = std::make_shared<std::set<std::size_t>>();
    for (std::size_t p : this->placeholders()) {
        auto it = old_idx__new_idx.find(p);
        if (it == old_idx__new_idx.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        placeholders->insert(it->second);
    }
    r.placeholders_ = std::move(placeholders);
    if (count_ == 0) return r;

    auto store = std::make_shared<NodeStore>();
    {
        std::lock_guard<std::mutex> lock(store_->mutex);
        store->nodes.assign(store_->nodes.begin(),
                            store_->nodes.begin() + static_cast<std::ptrdiff_t>(count_));
    }
    for (ExpressionNode& node : store->nodes) {
        if (node.kind != ExpressionNode::VARIABLE) continue;
        const std::size_t flat = operand(node, 0);
        auto it = old_idx__new_idx.find(flat);
        if (it == old_idx__new_idx.end())
            throw std::runtime_error(
                "ParamExpression::another_object : old_idx__new_idx is invalid");
        node.operands[0] = it->second;
    }
    r.store_ = std::move(store);
    r.count_ = count_;
    r.cache_ = cache_;  // cached values carried over as they are
    return r;
}

std::size_t ParamExpression::first_placeholder_idx() const {
    if (placeholders().size() != 1)
        throw std::runtime_error(
            "ParamExpression::first_placeholder_idx : The ParamExpression object has no "
            "placeholder.");
    if (!is_variable())
        throw std::runtime_error(
            "ParamExpression::first_placeholder_idx : The ParamExpression object is not a "
            "variable");
    return *placeholders().begin();
}

bool ParamExpression::is_variable() const {
    if (count_ == 0) return false;
    std::lock_guard<std::mutex> lock(store_->mutex);
    return store_->nodes[count_ - 1].kind == ExpressionNode::VARIABLE;
}

std::string ParamExpression::to_string() const {
    if (count_ == 0) return std::string();
    std::lock_guard<std::mutex> lock(store_->mutex);
    return text(View{store_->nodes, count_, cache_.get()}, parameter_);
}

}  // namespace OMCParamSystem
}  // namespace Tavro3
