/*
 * Holds gradient values with a shape and writes them as text: ResGradients reads a value by
 * coordinates or flat position and lists every value with coordinates rebuilt from the strides,
 * ResGradientsAndExpectation adds an expectation and reuses that listing without its title, and
 * ResN keeps a list of either kind, reading one item, gathering their data or joining their texts.
 */
#include "Variational/Results.h"

#include <stdexcept>
#include <type_traits>

#include "Variational/TextFormat.h"

namespace Tavro3 {
namespace OrmelResult {

namespace {

// Coordinates of flat position i from the strides alone (no test against the
// total), so every value is listed even when the shape covers fewer. A zero
// stride (a shape such as [3,0], which holds no element) gives the coordinate
// 0 rather than a division by zero.
std::vector<std::size_t> coordinates(std::size_t i, const std::vector<std::size_t>& strides) {
    std::vector<std::size_t> c;
    c.reserve(strides.size());
    for (std::size_t s : strides) {
        if (s == 0) {
            c.push_back(0);
            continue;
        }
        // With strides [3,1], position 5 gives 5/3 = 1, remainder 2, then 2/1 = 2: coordinates
        // [1,2].
        c.push_back(i / s);
        i %= s;
    }
    return c;
}

}  // namespace

void ResGradients::assign(const std::vector<double>& values, const std::vector<std::size_t>& dims) {
    // Skips the copy when the caller passes this object's own values.
    if (&values != &values_) values_ = values;
    // Empty dims keep the shape already set.
    if (dims.empty()) return;
    shape_.set_dims(dims);
}

double ResGradients::at(const std::vector<std::size_t>& idx) const {
    return at(shape_.flat_index(idx));
}

double ResGradients::at(std::size_t flat) const {
    // The bound is the number of values, not the shape's total.
    if (flat >= values_.size()) throw std::out_of_range("invalid vector subscript");
    return values_[flat];
}

std::string ResGradients::to_string(bool with_title) const {
    std::string body = "{";
    for (std::size_t i = 0; i < values_.size(); ++i) {
        if (i != 0) body += ',';
        // Each entry reads like Parameter.at([1,2]):0.5.
        body += "Parameter.at([" + VariationalText::join_coordinates(coordinates(i, shape_.strides())) +
                "]):" + VariationalText::format_number(values_[i]);
    }
    body += "}";
    if (!with_title) return body;
    return "{gradient(double):" + body + "}";
}

std::pair<double, std::vector<double>> ResGradientsAndExpectation::data() const {
    return {expectation_, values_};
}

std::string ResGradientsAndExpectation::to_string(bool with_title) const {
    std::string s = with_title ? "(gradient and expectation)" : "";
    // The base listing is taken without its own title, so its braces nest once inside this
    // object's.
    s += "{\"expectation\":" + VariationalText::format_number(expectation_) +
         ",\"gradients\":" + ResGradients::to_string(false) + "}";
    return s;
}

template <typename T>
T& ResN<T>::at(std::size_t idx) {
    // Shares the range check and message of the const overload.
    return const_cast<T&>(static_cast<const ResN&>(*this).at(idx));
}

template <typename T>
const T& ResN<T>::at(std::size_t idx) const {
    if (idx >= items_.size()) {
        const char* name = std::is_same<T, ResGradients>::value ? "ResN<ResGradients>"
                                                                 : "ResN<ResGradientsAndExpectation>";
        throw std::runtime_error(std::string(name) + "::at : idx out of range\n");
    }
    return items_[idx];
}

template <typename T>
typename ResNData<T>::type ResN<T>::data() const {
    typename ResNData<T>::type out;
    out.reserve(items_.size());
    for (const T& item : items_) {
        // Chosen per instantiation: gradient lists for ResGradients, expectation-and-gradients
        // pairs otherwise.
        if constexpr (std::is_same<T, ResGradients>::value)
            out.push_back(item.gradients());
        else
            out.push_back(item.data());
    }
    return out;
}

template <typename T>
std::string ResN<T>::to_string() const {
    std::string s = std::is_same<T, ResGradients>::value ? "(gradient(double)):["
                                                         : "((gradient and expectation)):[";
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i != 0) s += ',';
        s += items_[i].to_string(false);
    }
    return s + "]";
}

// The member templates are defined only here, so both item types are instantiated explicitly.
template class ResN<ResGradients>;
template class ResN<ResGradientsAndExpectation>;

}  // namespace OrmelResult
}  // namespace Tavro3
