#include "Variational/Parameter.h"

#include <algorithm>
#include <stdexcept>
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

void Parameter::set_dims(const std::vector<std::size_t>& dims) {
    check_room_for(dims);
    values_.set_dims(dims);  // a refused shape throws here and changes nothing
    dim_labels_.resize(dims.size());
    gradients_.set_dims(dims);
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

    // Both arrays accept or refuse the same sizes; shaping a copy first keeps
    // the parameter unchanged on failure.
    check_room_for(dims);
    NdArray values = values_;
    values.set_dims(dims);
    gradients_.set_dims(dims);
    values_ = std::move(values);

    dim_labels_.resize(dims.size());
    for (std::size_t i = 0; i < dims.size(); ++i) {
        dim_labels_[i] = dim_labels[i];
        dims_by_label_[dim_labels[i]] = i;
    }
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
    labels_by_index_[flat] = label;
    indices_by_label_[label] = flat;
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
