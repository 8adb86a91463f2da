#pragma once
// Results of the gradient requests: gradients addressed by a shape, the same
// with the expectation value, and one result per parameter group.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "Variational/NdArray.h"

namespace Tavro3 {
namespace OrmelResult {

class ResGradients {
public:
    // Copies `values`; a non-empty `dims` shapes the result as
    // NdArrayBase::set_dims does (a refused shape keeps the former one, while
    // the new values stay). An empty `dims` keeps the shape.
    void assign(const std::vector<double>& values, const std::vector<std::size_t>& dims);

    // The gradient at a multi-index, addressed through the result's shape.
    double at(const std::vector<std::size_t>& idx) const;
    // The gradient at a flat position: std::out_of_range "invalid vector subscript".
    double at(std::size_t flat) const;

    std::vector<double>& gradients() { return values_; }
    const std::vector<double>& gradients() const { return values_; }
    std::size_t size() const { return values_.size(); }
    const NdArrayBase& shape() const { return shape_; }

    // "{Parameter.at([i,j]):v,...}", wrapped as "{gradient(double):{...}}" with the title.
    std::string to_string(bool with_title) const;

protected:
    std::vector<double> values_;
    NdArrayBase shape_;
};

class ResGradientsAndExpectation : public ResGradients {
public:
    ResGradientsAndExpectation() = default;
    ResGradientsAndExpectation(const ResGradients& gradients, double expectation)
        : ResGradients(gradients), expectation_(expectation) {}

    double expectation_val() const { return expectation_; }
    void set_expectation(double e) { expectation_ = e; }
    // (expectation, copy of the gradients).
    std::pair<double, std::vector<double>> data() const;

    std::string to_string(bool with_title) const;

private:
    double expectation_ = 0.0;
};

// What ResN::data gives for each element type.
template <typename T>
struct ResNData;
template <>
struct ResNData<ResGradients> {
    using type = std::vector<std::vector<double>>;
};
template <>
struct ResNData<ResGradientsAndExpectation> {
    using type = std::vector<std::pair<double, std::vector<double>>>;
};

// One result per parameter group, in group order. T is ResGradients or
// ResGradientsAndExpectation (both instantiated in the library).
template <typename T>
class ResN {
public:
    ResN() = default;
    explicit ResN(std::vector<T> items) : items_(std::move(items)) {}

    void push_back(T item) { items_.push_back(std::move(item)); }

    // Fails with std::runtime_error "ResN<T>::at : idx out of range\n".
    T& at(std::size_t idx);
    const T& at(std::size_t idx) const;
    std::size_t size() const { return items_.size(); }
    std::vector<T>& items() { return items_; }
    const std::vector<T>& items() const { return items_; }

    // ResGradients: the values of every group; ResGradientsAndExpectation:
    // (expectation, values) of every group.
    typename ResNData<T>::type data() const;

    // Always titled: "(gradient(double)):[...]" or
    // "((gradient and expectation)):[...]".
    std::string to_string() const;

private:
    std::vector<T> items_;
};

extern template class ResN<ResGradients>;
extern template class ResN<ResGradientsAndExpectation>;

}  // namespace OrmelResult
}  // namespace Tavro3
