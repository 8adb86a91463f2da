#pragma once
// Shape of a row-major tensor (NdArrayBase) and a tensor of doubles (NdArray).
#include <cstddef>
#include <vector>

#include "Variational/IndexOutOfBoundsException.h"

namespace Tavro3 {

// Dimension sizes, row-major strides and element total of a tensor.
class NdArrayBase {
public:
    // Sets sizes, strides and total. An empty list changes nothing. Fails with
    // std::runtime_error "NdArrayBase : failed to set dim_size_s\n" when a size
    // follows a zero size or the product would not fit in 64 bits; a failed
    // call (refused sizes or no memory) leaves the shape unchanged.
    void set_dims(const std::vector<std::size_t>& dims);

    // Flat row-major position of a multi-index. A coordinate position past the
    // rank throws std::out_of_range "invalid vector subscript"; a running sum
    // reaching the total throws IndexOutOfBoundsException. Missing trailing
    // coordinates count as 0; an empty list gives 0.
    std::size_t flat_index(const std::vector<std::size_t>& idx) const;

    // Multi-index of a flat position (one coordinate per stride); empty when
    // the position is not below the total.
    std::vector<std::size_t> index_to_multi(std::size_t flat) const;

    const std::vector<std::size_t>& dims() const { return dims_; }
    const std::vector<std::size_t>& strides() const { return strides_; }
    std::size_t total() const { return total_; }

private:
    std::vector<std::size_t> dims_;
    std::vector<std::size_t> strides_;
    std::size_t total_ = 0;
};

// A tensor of doubles in row-major order that owns its elements.
//
// It serves in two roles. As an owning array (gradients), set_dims resizes the
// elements, keeping those that remain and zero-filling new ones. As the values
// of a request, bind() copies the caller's `total` doubles into the array, so
// the values stay valid after the caller's buffer is gone.
class NdArray : public NdArrayBase {
public:
    // NdArrayBase::set_dims, then the elements are resized to the new total
    // (kept, new ones zero); whole or not at all. take_shape(prepare_dims(dims)).
    void set_dims(const std::vector<std::size_t>& dims);
    // The shape of `dims`, with room made for its elements in this array
    // (whose shape and elements stay as they are). Fails as set_dims does,
    // before anything is allocated; an empty list gives an empty shape.
    NdArrayBase prepare_dims(const std::vector<std::size_t>& dims);
    // Takes a shape from prepare_dims: the elements are resized to its total
    // within the room made for them, so nothing can fail. An empty shape
    // changes nothing.
    void take_shape(NdArrayBase shape) noexcept;

    // The element total of a non-empty size list, allocating nothing. Fails
    // as NdArrayBase::set_dims does, and with the same text when the elements
    // would not fit in a vector or in the machine's physical memory.
    static std::size_t checked_total(const std::vector<std::size_t>& dims);

    // Copies total() doubles from `data`. Fails with std::runtime_error
    // "NdArray: Before bind data,should set dims first" when no sizes are set
    // and "NdArray: No data to bind" for a null pointer; a refused bind
    // changes nothing.
    void bind(const double* data);

    // True once a bind has succeeded.
    bool has_data() const { return has_data_; }

    // Checked element access: std::out_of_range "invalid vector subscript"
    // for a position not below the element count.
    double at(std::size_t flat) const;
    double& at(std::size_t flat);

    std::vector<double>& elements() { return elements_; }
    const std::vector<double>& elements() const { return elements_; }

private:
    std::vector<double> elements_;
    bool has_data_ = false;
};

}  // namespace Tavro3
