#pragma once
// The parameter tensor of one variational circuit: shape, element and
// dimension labels, the values of the current request, one gradient slot per
// element and the accumulated expectation value.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Variational/NdArray.h"

namespace Tavro3 {

class Parameter {
public:
    // Every map and list empty, no shape, unbound.
    Parameter() = default;
    static std::shared_ptr<Parameter> create();

    // Shapes the tensor; dimension labels are resized (kept / empty). A
    // refused shape, or a failed allocation, changes nothing; so for every
    // change below. An empty list keeps the shape but empties the
    // dimension-label list.
    void set_dims(const std::vector<std::size_t>& dims);
    // Shapes and names the dimensions; clears the bound flag.
    void set_dims_info(const std::vector<std::size_t>& dims,
                       const std::vector<std::string>& dim_labels);

    // Labels one element; a label used before (by any element) is refused.
    // Returns the element's flat index.
    std::size_t set_label(const std::vector<std::size_t>& idx, const std::string& label);
    // Records a label in both maps without the uniqueness test.
    void add_label(const std::vector<std::size_t>& idx, const std::string& label);
    // Flat index of the element carrying the label.
    std::size_t pos_at(const std::string& label) const;
    // Latest label of an element, or "" when it has none.
    std::string label_at(std::size_t flat) const;
    // Multi-index of a flat position; empty when past the total.
    std::vector<std::size_t> index_to_multi(std::size_t flat) const;

    // Sets the bound flag, copies total() values from `data` and zeroes the
    // gradients and the expectation. A refused bind leaves the flag set and
    // the previous values in place.
    void bind(const double* data);

    // 0.0 while unbound; "NdArray: No data is bound" when bound without data;
    // std::out_of_range for an index that no longer lies inside the tensor.
    double value_at(std::size_t flat) const;
    // Adds to one gradient slot; std::out_of_range for an index past the tensor.
    void add_gradient(std::size_t flat, double g);
    void add_expectation(double e) { expectation_ += e; }
    double expectation() const { return expectation_; }

    std::vector<double>& gradients() { return gradients_.elements(); }
    const std::vector<double>& gradients() const { return gradients_.elements(); }
    NdArray& value_array() { return values_; }
    const NdArray& value_array() const { return values_; }
    std::size_t size() const { return values_.total(); }

    bool is_bound() const { return bound_; }

    // Serialises requests on this tensor: one request at a time binds values,
    // evaluates expressions and fills gradients. Callers that run requests
    // from several threads (the Python module) take it; the class itself
    // does not. A copy of a Parameter gets a mutex of its own.
    std::timed_mutex& request_mutex() const { return request_mutex_.mutex; }
    const std::vector<std::string>& dim_labels() const { return dim_labels_; }
    const std::unordered_map<std::string, std::size_t>& dims_by_label() const {
        return dims_by_label_;
    }

private:
    std::unordered_map<std::size_t, std::string> labels_by_index_;
    std::unordered_map<std::string, std::size_t> indices_by_label_;
    std::vector<std::string> dim_labels_;
    std::unordered_map<std::string, std::size_t> dims_by_label_;
    NdArray values_;
    NdArray gradients_;
    bool bound_ = false;
    double expectation_ = 0.0;
    struct OwnMutex {
        OwnMutex() = default;
        OwnMutex(const OwnMutex&) {}
        OwnMutex& operator=(const OwnMutex&) { return *this; }
        mutable std::timed_mutex mutex;
    } request_mutex_;
};

}  // namespace Tavro3
