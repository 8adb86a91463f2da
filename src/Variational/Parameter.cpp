#include "Variational/Parameter.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <unordered_set>

#include "Variational/MemoryBudget.h"

namespace Tavro3 {

std::shared_ptr<Parameter> Parameter::create() { return std::make_shared<Parameter>(); }

namespace {

// A new shape holds values and gradients of its total: refused before either
// is allocated when the process cannot get both (as the machine's physical
// memory is checked by NdArray).
void check_room_for(const std::vector<std::size_t>& dims) {
    if (dims.empty()) return;
    const std::size_t total = NdArray::checked_total(dims);
    check_memory_for("Ormel.set_Param", 2.0 * double(total) * double(sizeof(double)),
                     [&] { return "values and gradients of " + std::to_string(total) + " elements"; });
}

}  // namespace

// The shaping and labelling below are whole or not at all: the new shapes,
// the room for their elements and the new lists and map entries are made
// first, beside what they replace; what follows cannot fail.

void Parameter::set_dims(const std::vector<std::size_t>& dims) {
    check_room_for(dims);
    NdArrayBase values = values_.prepare_dims(dims);  // a refused shape throws here
    NdArrayBase gradients = gradients_.prepare_dims(dims);
    std::vector<std::string> labels;
    labels.reserve(dims.size());
    for (std::size_t i = 0; i < dims.size(); ++i)
        labels.push_back(i < dim_labels_.size() ? dim_labels_[i] : std::string());
    values_.take_shape(std::move(values));
    gradients_.take_shape(std::move(gradients));
    dim_labels_.swap(labels);
}

void Parameter::set_dims_info(const std::vector<std::size_t>& dims,
                              const std::vector<std::string>& dim_labels) {
    if (dims.size() != dim_labels.size())
        throw std::runtime_error(
            "Parameter: Error, set_dims_info, dim_size_s.size() should be same with "
            "dim_label_s.size()");
    std::unordered_set<std::string> seen;
    for (const auto& label : dim_labels)
        if (!seen.insert(label).second)
            throw std::runtime_error("Parameter: Error, set_dims_info, can't use same labels");

    check_room_for(dims);
    NdArrayBase values = values_.prepare_dims(dims);
    NdArrayBase gradients = gradients_.prepare_dims(dims);
    std::vector<std::string> labels(dim_labels);
    std::unordered_map<std::string, std::size_t> by_label(dims_by_label_);
    for (std::size_t i = 0; i < dims.size(); ++i) by_label[dim_labels[i]] = i;
    values_.take_shape(std::move(values));
    gradients_.take_shape(std::move(gradients));
    dim_labels_.swap(labels);
    dims_by_label_.swap(by_label);
    bound_ = false;
}

std::size_t Parameter::set_label(const std::vector<std::size_t>& idx, const std::string& label) {
    if (indices_by_label_.count(label) != 0)
        throw std::runtime_error("Can't set same label to different data element of the parameter");
    add_label(idx, label);
    return indices_by_label_.at(label);
}

void Parameter::add_label(const std::vector<std::size_t>& idx, const std::string& label) {
    const std::size_t flat = values_.flat_index(idx);
    // Each map's entry is made in a map of its own, with room in the map it
    // goes to, so that putting both in cannot fail half way.
    std::unordered_map<std::size_t, std::string> label_entry{{flat, label}};
    std::unordered_map<std::string, std::size_t> index_entry{{label, flat}};
    if (labels_by_index_.count(flat) == 0) labels_by_index_.reserve(labels_by_index_.size() + 1);
    if (indices_by_label_.count(label) == 0) indices_by_label_.reserve(indices_by_label_.size() + 1);
    if (const auto it = labels_by_index_.find(flat); it != labels_by_index_.end())
        it->second.swap(label_entry.begin()->second);
    else
        labels_by_index_.insert(label_entry.extract(label_entry.begin()));
    if (const auto it = indices_by_label_.find(label); it != indices_by_label_.end())
        it->second = flat;
    else
        indices_by_label_.insert(index_entry.extract(index_entry.begin()));
}

std::size_t Parameter::pos_at(const std::string& label) const {
    auto it = indices_by_label_.find(label);
    if (it == indices_by_label_.end())
        throw std::runtime_error("Parameter: Error, pos_at, no element with label(" + label + ")");
    return it->second;
}

std::string Parameter::label_at(std::size_t flat) const {
    auto it = labels_by_index_.find(flat);
    return it == labels_by_index_.end() ? std::string() : it->second;
}

std::vector<std::size_t> Parameter::index_to_multi(std::size_t flat) const {
    return values_.index_to_multi(flat);
}

void Parameter::bind(const double* data) {
    bound_ = true;
    values_.bind(data);
    std::fill(gradients_.elements().begin(), gradients_.elements().end(), 0.0);
    expectation_ = 0.0;
}

double Parameter::value_at(std::size_t flat) const {
    if (!bound_) return 0.0;
    if (!values_.has_data()) throw std::runtime_error("NdArray: No data is bound");
    // An index made before a reshape may lie past the present tensor.
    if (flat >= values_.total()) throw std::out_of_range("invalid vector subscript");
    return values_.at(flat);
}

void Parameter::add_gradient(std::size_t flat, double g) {
    if (flat >= gradients_.total()) throw std::out_of_range("invalid vector subscript");
    gradients_.at(flat) += g;
}

}  // namespace Tavro3
