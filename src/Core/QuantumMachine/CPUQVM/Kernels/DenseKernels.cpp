// Dense multi-qubit gates: a 2^k x 2^k matrix on k targets, bit j of the row
// and column numbers standing for the j-th smallest target. Three to five
// targets take closed-form scalar kernels (or the vectorised ones when the
// processor allows and there are no controls); any other count the block path.
#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/CPUQVM/StateIndex.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/DenseAvxKernels.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/KernelLoops.h"

namespace Tavro3 {

using kernels::control_mask;
using kernels::loop_threads;

namespace {

// A dense gate needs at least one target and exactly 4^k matrix entries.
void check_dense_matrix(std::size_t targets, std::size_t entries) {
    if (targets == 0) throw std::runtime_error("QStateCPU: a dense gate needs at least one target.");
    if (targets >= 32 || entries != (std::size_t(1) << (2 * targets)))
        throw std::runtime_error("QStateCPU: a dense gate on " + std::to_string(targets) +
                                 " targets needs a matrix of 4^" + std::to_string(targets) +
                                 " entries.");
}

// The effective matrix E held column-major: viewing the row-major data as a
// column-major matrix gives E^T (for dagger, the adjoint of that view), so row
// r of E is the contiguous column r of the result.
template <typename T>
Eigen::Matrix<std::complex<T>, Eigen::Dynamic, Eigen::Dynamic> effective_rows(
    const std::vector<std::complex<T>>& matrix, std::size_t dim, bool dagger) {
    using M = Eigen::Matrix<std::complex<T>, Eigen::Dynamic, Eigen::Dynamic>;
    Eigen::Map<const M> view(matrix.data(), Eigen::Index(dim), Eigen::Index(dim));
    if (dagger) return view.adjoint();
    return view;
}

// out[r] = sum_c E[r][c] * in[c], E given by its contiguous rows.
template <typename T>
inline void dense_product(const std::complex<T>* rows, std::size_t dim, const std::complex<T>* in,
                          std::complex<T>* amp, const std::uint64_t* index) {
    for (std::size_t r = 0; r < dim; ++r) {
        const std::complex<T>* e = rows + r * dim;
        T re = 0, im = 0;
        for (std::size_t c = 0; c < dim; ++c) {
            re += e[c].real() * in[c].real() - e[c].imag() * in[c].imag();
            im += e[c].real() * in[c].imag() + e[c].imag() * in[c].real();
        }
        amp[index[r]] = std::complex<T>(re, im);
    }
}

}  // namespace

template <typename T>
void QStateCPU<T>::apply_multi_gate(Qubits& targets, Matrix& matrix, bool dagger) {
    const std::size_t k = targets.size();
    const bool vectorised = k >= 3 && k <= 5 && cpu_has_avx2_fma();
    // The vectorised route takes the conjugate transpose first, so a matrix
    // that is not square fails there, with its own text, before any check.
    if (vectorised) matrix_dagger(matrix, dagger);
    check_dense_matrix(k, matrix.size());
    check_qubits(targets, {});
    if (vectorised) {
        if (k == 3) apply_dense_gate_avx<3>(m_state, targets, matrix, m_qubit_num);
        if (k == 4) apply_dense_gate_avx<4>(m_state, targets, matrix, m_qubit_num);
        if (k == 5) apply_dense_gate_avx<5>(m_state, targets, matrix, m_qubit_num);
        return;
    }
    Qubits none;
    if (k == 3) return apply_three_qubit_gate(targets, matrix, dagger, none);
    if (k == 4) return apply_four_qubit_gate(targets, matrix, dagger, none);
    if (k == 5) return apply_five_qubit_gate(targets, matrix, dagger, none);
    apply_block_gate(targets, none, matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_controlled_multi_gate(Qubits& targets, Qubits& controls, Matrix& matrix,
                                               bool dagger) {
    switch (targets.size()) {
        case 3: return apply_three_qubit_gate(targets, matrix, dagger, controls);
        case 4: return apply_four_qubit_gate(targets, matrix, dagger, controls);
        case 5: return apply_five_qubit_gate(targets, matrix, dagger, controls);
        default: return apply_block_gate(targets, controls, matrix, dagger);
    }
}

template <typename T>
void QStateCPU<T>::apply_three_qubit_gate(Qubits& targets, Matrix& matrix, bool dagger,
                                          Qubits& controls) {
    apply_fixed_dense_gate<3>(targets, matrix, dagger, controls);
}
template <typename T>
void QStateCPU<T>::apply_four_qubit_gate(Qubits& targets, Matrix& matrix, bool dagger,
                                         Qubits& controls) {
    apply_fixed_dense_gate<4>(targets, matrix, dagger, controls);
}
template <typename T>
void QStateCPU<T>::apply_five_qubit_gate(Qubits& targets, Matrix& matrix, bool dagger,
                                         Qubits& controls) {
    apply_fixed_dense_gate<5>(targets, matrix, dagger, controls);
}

// Scalar kernel for exactly K targets: base index and member offsets from
// precomputed masks, no loop over bits.
template <typename T>
template <std::size_t K>
void QStateCPU<T>::apply_fixed_dense_gate(Qubits& targets, Matrix& matrix, bool dagger,
                                          Qubits& controls) {
    check_dense_matrix(targets.size(), matrix.size());
    if (targets.size() != K) throw std::runtime_error("QStateCPU: wrong number of targets.");
    check_qubits(targets, controls);
    std::sort(targets.begin(), targets.end());
    constexpr std::size_t dim = std::size_t(1) << K;

    // Range masks of the closed-form base: the bits of g in range j move up j places.
    std::array<std::uint64_t, K + 1> range{};
    std::uint64_t prev = 0;
    for (std::size_t j = 0; j < K; ++j) {
        const std::uint64_t mask = (std::uint64_t(1) << (targets[j] - j)) - 1;
        range[j] = mask & ~prev;
        prev = mask;
    }
    range[K] = ~prev;
    // Member offsets: the OR of 2^t_i over the bits i set in j.
    std::array<std::uint64_t, dim> member{};
    for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t i = 0; i < K; ++i)
            if ((j >> i) & 1) member[j] |= std::uint64_t(1) << targets[i];

    const auto rows = effective_rows(matrix, dim, dagger);
    const std::complex<T>* e = rows.data();
    const std::uint64_t cmask = control_mask(controls);
    const std::uint64_t groups = std::uint64_t(1) << (m_qubit_num - K);
    std::complex<T>* amp = m_state.data();

#pragma omp parallel for num_threads(loop_threads(groups)) schedule(static)
    for (std::uint64_t g = 0; g < groups; ++g) {
        std::uint64_t b = 0;
        for (std::size_t j = 0; j <= K; ++j) b |= (g & range[j]) << j;
        if ((b & cmask) != cmask) continue;
        std::uint64_t index[dim];
        std::complex<T> in[dim];
        for (std::size_t j = 0; j < dim; ++j) {
            index[j] = b | member[j];
            in[j] = amp[index[j]];
        }
        dense_product(e, dim, in, amp, index);
    }
}

// General block path for any number of targets.
template <typename T>
void QStateCPU<T>::apply_block_gate(Qubits& targets, Qubits& controls, Matrix& matrix,
                                    bool dagger) {
    check_dense_matrix(targets.size(), matrix.size());
    check_qubits(targets, controls);
    std::sort(targets.begin(), targets.end());
    const std::size_t k = targets.size();
    const std::size_t dim = std::size_t(1) << k;
    const auto rows = effective_rows(matrix, dim, dagger);
    const std::complex<T>* e = rows.data();
    const std::uint64_t cmask = control_mask(controls);
    const std::uint64_t groups = std::uint64_t(1) << (m_qubit_num - k);
    std::complex<T>* amp = m_state.data();
    const Qubits& sorted = targets;

#pragma omp parallel num_threads(loop_threads(groups))
    {
        std::vector<std::uint64_t> member(dim), index(dim);
        std::vector<std::complex<T>> in(dim);
        for (std::size_t j = 0; j < dim; ++j) {
            std::uint64_t off = 0;
            for (std::size_t i = 0; (j >> i) != 0; ++i)
                if ((j >> i) & 1) off += std::uint64_t(1) << sorted[i];
            member[j] = off;
        }
#pragma omp for schedule(static)
        for (std::uint64_t g = 0; g < groups; ++g) {
            const std::uint64_t b = insert_zero_bits(g, sorted);
            if ((b & cmask) != cmask) continue;
            for (std::size_t j = 0; j < dim; ++j) {
                index[j] = b + member[j];
                in[j] = amp[index[j]];
            }
            dense_product(e, dim, in.data(), amp, index.data());
        }
    }
}

using Q = QStateCPU<double>;
template void Q::apply_multi_gate(Qubits&, Matrix&, bool);
template void Q::apply_controlled_multi_gate(Qubits&, Qubits&, Matrix&, bool);
template void Q::apply_three_qubit_gate(Qubits&, Matrix&, bool, Qubits&);
template void Q::apply_four_qubit_gate(Qubits&, Matrix&, bool, Qubits&);
template void Q::apply_five_qubit_gate(Qubits&, Matrix&, bool, Qubits&);
template void Q::apply_block_gate(Qubits&, Qubits&, Matrix&, bool);

}  // namespace Tavro3
