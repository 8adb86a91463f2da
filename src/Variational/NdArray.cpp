/*
 * Keeps a row-major shape (sizes, strides and element count) and maps between multi-indices and
 * flat offsets, and adds to it a flat vector of doubles sized to that shape. NdArray::set_dims
 * works in two phases: prepare_dims checks the sizes and reserves storage, and may throw, then
 * take_shape resizes within that room and installs the shape without throwing. The element vector
 * is filled with zeros by take_shape, or with copied values by bind once a shape is set.
 */
#include "Variational/NdArray.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include <unistd.h>

namespace Tavro3 {

void NdArrayBase::set_dims(const std::vector<std::size_t>& dims) {
    // An empty list leaves the current shape untouched.
    if (dims.empty()) return;
    // The product must stay representable; a zero size may only come last.
    std::size_t product = dims.front();
    for (std::size_t k = 1; k < dims.size(); ++k) {
        const std::size_t d = dims[k];
        // Once a running product is zero, any further size throws, so {3,0} is accepted with total
        // 0 but {0,3} is refused; a size at or above max/product is refused before the
        // multiplication could wrap.
        if (product == 0 || d >= std::numeric_limits<std::size_t>::max() / product)
            throw std::runtime_error("NdArrayBase : failed to set dim_size_s\n");
        product *= d;
    }
    // Both lists are made before either changes.
    std::vector<std::size_t> new_dims(dims);
    std::vector<std::size_t> strides(dims.size(), 1);
    // Strides are row-major, so the last is 1 and each earlier one is the next size times the next
    // stride; dims {2,3,4} give strides {12,4,1} and total 24.
    for (std::size_t k = dims.size() - 1; k-- > 0;) strides[k] = new_dims[k + 1] * strides[k + 1];
    // The members change only after every allocation has succeeded, so a throw above leaves the
    // old shape whole.
    dims_.swap(new_dims);
    strides_.swap(strides);
    total_ = product;
}

// A shorter index counts as the leading coordinates with zeros after them: for dims {2,3,4}, {1,2}
// gives 12+8=20. A longer index throws out_of_range, and an empty one gives 0.
std::size_t NdArrayBase::flat_index(const std::vector<std::size_t>& idx) const {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < idx.size(); ++i) {
        if (i >= strides_.size()) throw std::out_of_range("invalid vector subscript");
        const std::size_t s = strides_[i];
        // A product past 2^64 lies past every total: refuse it instead of wrapping.
        if (s != 0 && idx[i] > (std::numeric_limits<std::size_t>::max() - sum) / s)
            throw IndexOutOfBoundsException();
        sum += idx[i] * s;
        // Checked after each term, so with total 0 any non-empty index throws.
        if (sum >= total_) throw IndexOutOfBoundsException();
    }
    return sum;
}

std::vector<std::size_t> NdArrayBase::index_to_multi(std::size_t flat) const {
    std::vector<std::size_t> multi;
    // Past the end, including every offset when total is 0, gives an empty vector; a zero stride
    // only occurs when total is 0, so the division below never sees it. Flat 23 with strides
    // {12,4,1} gives {1,2,3}.
    if (flat >= total_) return multi;
    multi.reserve(strides_.size());
    for (std::size_t s : strides_) {
        multi.push_back(flat / s);
        flat %= s;
    }
    return multi;
}

namespace {

// The machine's physical memory in bytes; 0 when unknown.
double physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0.0;
    // Multiplied as doubles so a large page count cannot overflow a long.
    return double(pages) * double(page_size);
}

}  // namespace

// Dims {2^20, 2^20} give 2^40 elements, 8 TiB, which is refused when that exceeds the reported
// physical memory; an unknown memory size skips that test.
std::size_t NdArray::checked_total(const std::vector<std::size_t>& dims) {
    NdArrayBase shape;
    shape.set_dims(dims);
    const double bytes = double(shape.total()) * double(sizeof(double));
    const double memory = physical_memory_bytes();
    if (shape.total() > std::vector<double>().max_size() || (memory > 0.0 && bytes > memory))
        throw std::runtime_error("NdArrayBase : failed to set dim_size_s\n");
    return shape.total();
}

void NdArray::set_dims(const std::vector<std::size_t>& dims) { take_shape(prepare_dims(dims)); }

NdArrayBase NdArray::prepare_dims(const std::vector<std::size_t>& dims) {
    // The sizes are checked, and the element count held against what can be
    // allocated, before anything is allocated.
    NdArrayBase shape;
    if (dims.empty()) return shape;
    const std::size_t total = checked_total(dims);
    shape.set_dims(dims);
    // The reserve is what lets take_shape's resize run without allocating, so take_shape can be
    // noexcept.
    elements_.reserve(total);
    return shape;
}

void NdArray::take_shape(NdArrayBase shape) noexcept {
    if (shape.dims().empty()) return;
    elements_.resize(shape.total(), 0.0);  // within the room prepare_dims made
    // Only the base part is replaced; the element vector was already resized above.
    static_cast<NdArrayBase&>(*this) = std::move(shape);
}

void NdArray::bind(const double* data) {
    // The caller must supply at least total() doubles; they are copied over any zeros take_shape
    // put there.
    if (dims().empty()) throw std::runtime_error("NdArray: Before bind data,should set dims first");
    if (data == nullptr) throw std::runtime_error("NdArray: No data to bind");
    elements_.assign(data, data + total());
    has_data_ = true;
}

double NdArray::at(std::size_t flat) const {
    // Bounded by the stored element count rather than by total().
    if (flat >= elements_.size()) throw std::out_of_range("invalid vector subscript");
    return elements_[flat];
}

double& NdArray::at(std::size_t flat) {
    if (flat >= elements_.size()) throw std::out_of_range("invalid vector subscript");
    return elements_[flat];
}

}  // namespace Tavro3
