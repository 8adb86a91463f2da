// Vectorised dense kernels for 3, 4 and 5 targets. Only the functions marked
// TAVRO3_AVX2_FMA are compiled for AVX2/FMA (per-function target attributes),
// so nothing else in this file or in shared templates carries AVX instructions.
//
// Every state access moves a run of 4 contiguous amplitudes (two 256-bit
// vectors); the run is split into a vector of real parts and one of imaginary
// parts (structure of arrays) with unpacklo/unpackhi, which orders the lanes as
// positions 0, 2, 1, 3 of the run, and merged back the same way on store.
#include "Core/QuantumMachine/CPUQVM/Kernels/DenseAvxKernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "Core/QuantumMachine/CPUQVM/StateIndex.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/KernelLoops.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRO3_HAVE_X86 1
#endif

namespace Tavro3 {

using cd = std::complex<double>;

template <std::size_t K>
void apply_dense_gate_avx(std::vector<cd>& amplitudes, std::vector<std::size_t>& targets,
                          const std::vector<cd>& matrix, std::size_t n) {
    constexpr std::size_t dim = std::size_t(1) << K;
    if (targets.size() != K || matrix.size() != dim * dim || n < K || n >= 64 ||
        amplitudes.size() != (std::uint64_t(1) << n))
        throw std::runtime_error("apply_dense_gate_avx: inconsistent targets, matrix or state.");
    std::sort(targets.begin(), targets.end());
    alignas(32) cd copy[dim * dim];
    std::copy(matrix.begin(), matrix.end(), copy);

    using Kernel = void (*)(const cd*, const std::vector<std::size_t>&, std::size_t, cd*);
    Kernel kernel;
    std::uint64_t step;
    if (targets[1] == 1) {
        kernel = &avx_dense_kernel_x1<K>;
        step = 1;
    } else if (targets[0] >= 2) {
        kernel = &avx_dense_kernel_x4<K>;
        step = 4;
    } else {
        kernel = &avx_dense_kernel_x2<K>;
        step = 2;
    }
    const std::uint64_t groups = std::uint64_t(1) << (n - K);
    cd* amp = amplitudes.data();
    const std::vector<std::size_t>& sorted = targets;
#pragma omp parallel for num_threads(kernels::loop_threads(groups)) schedule(static)
    for (std::uint64_t s = 0; s < groups; s += step)
        kernel(copy, sorted, insert_zero_bits(s, sorted), amp);
}

#ifdef TAVRO3_HAVE_X86

namespace {

// Offset table: entry j is the index of member j of the batch's first group.
template <std::size_t K>
inline void member_offsets(const std::vector<std::size_t>& targets, std::size_t base,
                           std::uint64_t* off) {
    constexpr std::size_t dim = std::size_t(1) << K;
    for (std::size_t j = 0; j < dim; ++j) off[j] = base;
    for (std::size_t i = 0; i < K; ++i) {
        const std::uint64_t bit = std::uint64_t(1) << targets[i];
        for (std::size_t j = 0; j < dim; ++j)
            if ((j >> i) & 1) off[j] += bit;
    }
}

TAVRO3_AVX2_FMA inline void load_run(const cd* p, __m256d& re, __m256d& im) {
    const double* d = reinterpret_cast<const double*>(p);
    const __m256d v0 = _mm256_loadu_pd(d);
    const __m256d v1 = _mm256_loadu_pd(d + 4);
    re = _mm256_unpacklo_pd(v0, v1);
    im = _mm256_unpackhi_pd(v0, v1);
}

TAVRO3_AVX2_FMA inline void store_run(cd* p, __m256d re, __m256d im) {
    double* d = reinterpret_cast<double*>(p);
    _mm256_storeu_pd(d, _mm256_unpacklo_pd(re, im));
    _mm256_storeu_pd(d + 4, _mm256_unpackhi_pd(re, im));
}

// One output row as four partial sums kept apart so that the fused
// multiply-adds of different sums do not wait on each other:
// real = rr - ii, imaginary = ri + ir.
struct RowAcc {
    __m256d rr, ii, ri, ir;
};

TAVRO3_AVX2_FMA inline void acc_first(RowAcc& a, __m256d mr, __m256d mi, __m256d xr, __m256d xi) {
    a.rr = _mm256_mul_pd(mr, xr);
    a.ii = _mm256_mul_pd(mi, xi);
    a.ri = _mm256_mul_pd(mr, xi);
    a.ir = _mm256_mul_pd(mi, xr);
}

TAVRO3_AVX2_FMA inline void acc_next(RowAcc& a, __m256d mr, __m256d mi, __m256d xr, __m256d xi) {
    a.rr = _mm256_fmadd_pd(mr, xr, a.rr);
    a.ii = _mm256_fmadd_pd(mi, xi, a.ii);
    a.ri = _mm256_fmadd_pd(mr, xi, a.ri);
    a.ir = _mm256_fmadd_pd(mi, xr, a.ir);
}

TAVRO3_AVX2_FMA inline __m256d acc_re(const RowAcc& a) { return _mm256_sub_pd(a.rr, a.ii); }
TAVRO3_AVX2_FMA inline __m256d acc_im(const RowAcc& a) { return _mm256_add_pd(a.ri, a.ir); }

// Sums of the four lanes of a0..a3, returned in lane order 0, 2, 1, 3 (the
// order store_run expects for rows r, r+1, r+2, r+3).
TAVRO3_AVX2_FMA inline __m256d lane_sums(__m256d a0, __m256d a1, __m256d a2, __m256d a3) {
    const __m256d h1 = _mm256_hadd_pd(a0, a2);
    const __m256d h2 = _mm256_hadd_pd(a1, a3);
    return _mm256_add_pd(_mm256_permute2f128_pd(h1, h2, 0x20),
                         _mm256_permute2f128_pd(h1, h2, 0x31));
}

}  // namespace

// Targets include qubits 0 and 1: one group per batch; a run holds four
// consecutive members and the lanes of an accumulator carry four columns.
template <std::size_t K>
TAVRO3_AVX2_FMA void avx_dense_kernel_x1(const cd* m, const std::vector<std::size_t>& targets,
                                         std::size_t base, cd* amp) {
    constexpr std::size_t dim = std::size_t(1) << K;
    constexpr std::size_t runs = dim / 4;
    std::uint64_t off[dim];
    member_offsets<K>(targets, base, off);
    __m256d xr[runs], xi[runs];
    for (std::size_t q = 0; q < runs; ++q) load_run(amp + off[4 * q], xr[q], xi[q]);

    for (std::size_t r = 0; r < dim; r += 4) {
        RowAcc acc[4];
        for (std::size_t k = 0; k < 4; ++k) {
            const cd* row = m + (r + k) * dim;
            __m256d mr, mi;
            load_run(row, mr, mi);
            acc_first(acc[k], mr, mi, xr[0], xi[0]);
            for (std::size_t q = 1; q < runs; ++q) {
                load_run(row + 4 * q, mr, mi);
                acc_next(acc[k], mr, mi, xr[q], xi[q]);
            }
        }
        const __m256d re =
            lane_sums(acc_re(acc[0]), acc_re(acc[1]), acc_re(acc[2]), acc_re(acc[3]));
        const __m256d im =
            lane_sums(acc_im(acc[0]), acc_im(acc[1]), acc_im(acc[2]), acc_im(acc[3]));
        store_run(amp + off[r], re, im);
    }
}

// Exactly one of qubits 0 and 1 is a target: two groups per batch. After the
// split (and, for target qubit 1, one lane permutation) the lanes hold
// (group 1, column c), (group 2, c), (group 1, c+1), (group 2, c+1).
template <std::size_t K>
TAVRO3_AVX2_FMA void avx_dense_kernel_x2(const cd* m, const std::vector<std::size_t>& targets,
                                         std::size_t base, cd* amp) {
    constexpr std::size_t dim = std::size_t(1) << K;
    constexpr std::size_t runs = dim / 2;
    const bool low_is_target = targets[0] == 0;  // else qubit 1 is the lowest target
    std::uint64_t off[dim];
    member_offsets<K>(targets, base, off);
    __m256d xr[runs], xi[runs];
    for (std::size_t q = 0; q < runs; ++q) {
        load_run(amp + off[2 * q], xr[q], xi[q]);
        if (!low_is_target) {
            xr[q] = _mm256_permute4x64_pd(xr[q], 0xD8);
            xi[q] = _mm256_permute4x64_pd(xi[q], 0xD8);
        }
    }

    for (std::size_t r = 0; r < dim; r += 2) {
        RowAcc acc[2];
        for (std::size_t k = 0; k < 2; ++k) {
            const double* row = reinterpret_cast<const double*>(m + (r + k) * dim);
            for (std::size_t q = 0; q < runs; ++q) {
                const __m256d v = _mm256_loadu_pd(row + 4 * q);  // M[c], M[c+1]
                const __m256d mr = _mm256_movedup_pd(v);
                const __m256d mi = _mm256_permute_pd(v, 0xF);
                if (q == 0)
                    acc_first(acc[k], mr, mi, xr[q], xi[q]);
                else
                    acc_next(acc[k], mr, mi, xr[q], xi[q]);
            }
        }
        // Fold columns c and c+1: lanes become (g1, r), (g2, r), (g1, r+1), (g2, r+1).
        const __m256d r0 = acc_re(acc[0]), r1 = acc_re(acc[1]);
        const __m256d i0 = acc_im(acc[0]), i1 = acc_im(acc[1]);
        __m256d re = _mm256_add_pd(_mm256_permute2f128_pd(r0, r1, 0x20),
                                   _mm256_permute2f128_pd(r0, r1, 0x31));
        __m256d im = _mm256_add_pd(_mm256_permute2f128_pd(i0, i1, 0x20),
                                   _mm256_permute2f128_pd(i0, i1, 0x31));
        if (!low_is_target) {
            re = _mm256_permute4x64_pd(re, 0xD8);
            im = _mm256_permute4x64_pd(im, 0xD8);
        }
        store_run(amp + off[r], re, im);
    }
}

// Neither qubit 0 nor 1 is a target: four groups per batch, lane L of every
// vector belonging to one group; matrix entries are broadcast to all lanes.
template <std::size_t K>
TAVRO3_AVX2_FMA void avx_dense_kernel_x4(const cd* m, const std::vector<std::size_t>& targets,
                                         std::size_t base, cd* amp) {
    constexpr std::size_t dim = std::size_t(1) << K;
    std::uint64_t off[dim];
    member_offsets<K>(targets, base, off);
    __m256d xr[dim], xi[dim];
    for (std::size_t j = 0; j < dim; ++j) load_run(amp + off[j], xr[j], xi[j]);

    for (std::size_t r = 0; r < dim; r += 2) {
        RowAcc acc[2];
        for (std::size_t k = 0; k < 2; ++k) {
            const double* row = reinterpret_cast<const double*>(m + (r + k) * dim);
            acc_first(acc[k], _mm256_broadcast_sd(row), _mm256_broadcast_sd(row + 1), xr[0],
                      xi[0]);
            for (std::size_t c = 1; c < dim; ++c)
                acc_next(acc[k], _mm256_broadcast_sd(row + 2 * c),
                         _mm256_broadcast_sd(row + 2 * c + 1), xr[c], xi[c]);
        }
        store_run(amp + off[r], acc_re(acc[0]), acc_im(acc[0]));
        store_run(amp + off[r + 1], acc_re(acc[1]), acc_im(acc[1]));
    }
}

#else  // not x86: never selected, since cpu_has_avx2_fma() is false there

template <std::size_t K>
void avx_dense_kernel_x1(const cd*, const std::vector<std::size_t>&, std::size_t, cd*) {
    throw std::logic_error("AVX2/FMA kernels are not available on this processor.");
}
template <std::size_t K>
void avx_dense_kernel_x2(const cd*, const std::vector<std::size_t>&, std::size_t, cd*) {
    throw std::logic_error("AVX2/FMA kernels are not available on this processor.");
}
template <std::size_t K>
void avx_dense_kernel_x4(const cd*, const std::vector<std::size_t>&, std::size_t, cd*) {
    throw std::logic_error("AVX2/FMA kernels are not available on this processor.");
}

#endif

#define TAVRO3_DENSE_AVX_INSTANTIATE(K)                                                        \
    template void apply_dense_gate_avx<K>(std::vector<cd>&, std::vector<std::size_t>&,       \
                                          const std::vector<cd>&, std::size_t);              \
    template void avx_dense_kernel_x1<K>(const cd*, const std::vector<std::size_t>&,         \
                                         std::size_t, cd*);                                  \
    template void avx_dense_kernel_x2<K>(const cd*, const std::vector<std::size_t>&,         \
                                         std::size_t, cd*);                                  \
    template void avx_dense_kernel_x4<K>(const cd*, const std::vector<std::size_t>&,         \
                                         std::size_t, cd*);
TAVRO3_DENSE_AVX_INSTANTIATE(3)
TAVRO3_DENSE_AVX_INSTANTIATE(4)
TAVRO3_DENSE_AVX_INSTANTIATE(5)
#undef TAVRO3_DENSE_AVX_INSTANTIATE

}  // namespace Tavro3
