// Vectorised dense kernels for 3, 4 and 5 targets. Only the functions marked
// TAVRO3_AVX2_FMA are compiled for AVX2/FMA (per-function target attributes),
// so nothing else in this file or in shared templates carries AVX instructions.
//
// Every state access moves a run of 4 contiguous amplitudes (two 256-bit
// vectors). In the x2 and x4 kernels the run is split into a vector of real
// parts and one of imaginary parts (structure of arrays) with
// unpacklo/unpackhi, which orders the lanes as positions 0, 2, 1, 3 of the
// run, and merged back the same way on store; the x1 kernel keeps its group
// as loaded and broadcasts each member's real and imaginary part instead.
//
// Speed: all arithmetic is fused multiply-adds on four lanes, so a kernel
// runs near its floor when enough independent accumulator chains are in
// flight to cover the FMA latency (eight or twelve), when no more than about
// three loads feed every four multiply-adds (each loaded member or matrix
// vector is held in a register for all its uses; see in_register), and when
// the per-batch work around them (offsets, bases, calls) is small: each
// thread builds the offset table relative to a group's base once and steps
// the base from batch to batch.
#include "Core/QuantumMachine/CPUQVM/Kernels/DenseAvxKernels.h"

#include <omp.h>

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

namespace {

// The x1 kernel's form of the matrix copy, 4^K entries' worth of doubles as
// well: for each block of 4 rows and each column c, the real parts of the 4
// entries of column c in those rows, then their imaginary parts. The kernel
// reads them as vectors whose lanes are the 4 rows.
void column_blocks(const cd* m, std::size_t dim, double* out) {
    for (std::size_t block = 0; block < dim / 4; ++block)
        for (std::size_t c = 0; c < dim; ++c)
            for (std::size_t lane = 0; lane < 4; ++lane) {
                const cd e = m[(4 * block + lane) * dim + c];
                out[8 * (block * dim + c) + lane] = e.real();
                out[8 * (block * dim + c) + 4 + lane] = e.imag();
            }
}

// The x2 kernel's form of the matrix copy, twice the doubles of the matrix:
// for each row r and each pair of columns c, c + 1 (c even), the real parts
// Re M[r][c] twice and Re M[r][c+1] twice, then the imaginary parts the same
// way. The kernel reads them as vectors whose lanes match its members'
// lanes (two groups, then two columns).
void pair_blocks(const cd* m, std::size_t dim, double* out) {
    for (std::size_t r = 0; r < dim; ++r)
        for (std::size_t q = 0; q < dim / 2; ++q) {
            double* o = out + 8 * (r * (dim / 2) + q);
            const cd e0 = m[r * dim + 2 * q], e1 = m[r * dim + 2 * q + 1];
            o[0] = o[1] = e0.real();
            o[2] = o[3] = e1.real();
            o[4] = o[5] = e0.imag();
            o[6] = o[7] = e1.imag();
        }
}

}  // namespace

#ifdef TAVRO3_HAVE_X86

namespace {

// Offset table relative to the batch's base: entry j is the index of member j
// of a group minus the group's base, the same for every batch of a call, so
// the per-thread loop below builds it once. Built four entries at a time in
// vector registers: the entries 4m .. 4m + 3 share the part from targets 2
// and up and differ by the part from targets 0 and 1. (Scalar stores read
// back as vectors would stall the first loads.)
template <std::size_t K>
TAVRO3_AVX2_FMA inline void member_offsets(const std::vector<std::size_t>& targets,
                                           std::uint64_t* off) {
    constexpr std::size_t dim = std::size_t(1) << K;
    const long long b0 = 1LL << targets[0], b1 = 1LL << targets[1];
    const __m256i low = _mm256_set_epi64x(b0 + b1, b1, b0, 0);
    for (std::size_t m = 0; m < dim / 4; ++m) {
        long long high = 0;
        for (std::size_t i = 2; i < K; ++i)
            if ((m >> (i - 2)) & 1) high += 1LL << targets[i];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(off + 4 * m),
                            _mm256_add_epi64(low, _mm256_set1_epi64x(high)));
    }
}

// Every run a batch loads is followed, in its own stream of memory, by the
// runs of later batches: the run this many amplitudes further on is requested
// early, since the processor's own prefetchers follow only a limited number of
// streams and the x4 kernel of five targets reads 32 of them.
#ifndef TAVRO3_DENSE_PREFETCH
#define TAVRO3_DENSE_PREFETCH 64
#endif
constexpr std::size_t kPrefetchAhead = TAVRO3_DENSE_PREFETCH;

TAVRO3_AVX2_FMA inline void prefetch_ahead(const cd* run) {
    if (kPrefetchAhead) _mm_prefetch(reinterpret_cast<const char*>(run + kPrefetchAhead), _MM_HINT_T0);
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

// Stores 4 amplitudes from split vectors in natural lane order (lane l holds
// amplitude l), as 4 contiguous amplitudes.
TAVRO3_AVX2_FMA inline void store_rows(cd* p, __m256d re, __m256d im) {
    double* d = reinterpret_cast<double*>(p);
    const __m256d lo = _mm256_unpacklo_pd(re, im);  // 0, 2
    const __m256d hi = _mm256_unpackhi_pd(re, im);  // 1, 3
    _mm256_storeu_pd(d, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(d + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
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

// Makes the compiler hold `v` in a register at this point: a vector loaded
// from memory and then passed here is not folded into each instruction that
// uses it (which would load it again for every use), and a pointer passed
// here is not assumed to point where it did before, so loads through it are
// not merged with earlier ones and kept alive in registers across a loop.
template <class T>
TAVRO3_AVX2_FMA inline void in_register(T& v) {
    if constexpr (sizeof(T) == 32)
        asm("" : "+x"(v));
    else
        asm("" : "+r"(v));
}

}  // namespace

// Blocks b .. b + N - 1 of four rows each of the x1 kernel's group, each block
// as four partial sums over the columns in ascending order (RowAcc). A
// column's two broadcast members serve all N blocks, and each block's two
// entry vectors are loaded once into registers for their four multiply-adds.
template <std::size_t K, std::size_t N>
TAVRO3_AVX2_FMA inline void x1_blocks(const double* blocks, std::size_t b, const double* group,
                                      const std::uint64_t* run_at, cd* amp) {
    constexpr std::size_t dim = std::size_t(1) << K;
    in_register(group);
    const double* e = blocks + 8 * b * dim;
    in_register(e);
    RowAcc acc[N];
    {
        const __m256d xr = _mm256_broadcast_sd(group), xi = _mm256_broadcast_sd(group + 1);
        for (std::size_t k = 0; k < N; ++k) {
            __m256d mr = _mm256_load_pd(e + 8 * k * dim), mi = _mm256_load_pd(e + 8 * k * dim + 4);
            in_register(mr);
            in_register(mi);
            acc_first(acc[k], mr, mi, xr, xi);
        }
    }
#pragma GCC unroll 32
    for (std::size_t c = 1; c < dim; ++c) {
        const __m256d xr = _mm256_broadcast_sd(group + 2 * c);
        const __m256d xi = _mm256_broadcast_sd(group + 2 * c + 1);
        for (std::size_t k = 0; k < N; ++k) {
            __m256d mr = _mm256_load_pd(e + 8 * (k * dim + c));
            __m256d mi = _mm256_load_pd(e + 8 * (k * dim + c) + 4);
            in_register(mr);
            in_register(mi);
            acc_next(acc[k], mr, mi, xr, xi);
        }
    }
    for (std::size_t k = 0; k < N; ++k)
        store_rows(amp + run_at[b + k], acc_re(acc[k]), acc_im(acc[k]));
}

// Targets include qubits 0 and 1: one group per batch, whose runs of four
// consecutive members are copied aside first (all loads before any store).
// The lanes of an accumulator carry four rows of the group: a member's real
// and imaginary parts are broadcast from the copy, and the entries of one
// column in four rows come as a vector from `m`, the column-block form of the
// matrix (column_blocks). Blocks of rows are summed two or three at once,
// each with four accumulators (products of real and imaginary parts kept
// apart), for eight or twelve independent chains of fused multiply-adds:
// three for five targets (blocks 3 + 3 + 2), two otherwise (with three, four
// targets would leave one block alone, whose four chains cannot hide the
// latency).
template <std::size_t K>
TAVRO3_AVX2_FMA inline void x1_batch(const cd* m, const std::uint64_t* off, std::size_t base,
                                     cd* amp) {
    constexpr std::size_t dim = std::size_t(1) << K;
    constexpr std::size_t runs = dim / 4;
    const double* blocks = reinterpret_cast<const double*>(m);
    // Run q starts at member 4q.
    std::uint64_t run_at[runs];
    for (std::size_t q = 0; q < runs; ++q) run_at[q] = base + off[4 * q];
    alignas(32) double group[2 * dim];
    for (std::size_t q = 0; q < runs; ++q) {
        const double* p = reinterpret_cast<const double*>(amp + run_at[q]);
        _mm256_store_pd(group + 8 * q, _mm256_loadu_pd(p));
        _mm256_store_pd(group + 8 * q + 4, _mm256_loadu_pd(p + 4));
        prefetch_ahead(amp + run_at[q]);
    }

    if constexpr (runs == 8) {
        x1_blocks<K, 3>(blocks, 0, group, run_at, amp);
        x1_blocks<K, 3>(blocks, 3, group, run_at, amp);
        x1_blocks<K, 2>(blocks, 6, group, run_at, amp);
    } else {
        for (std::size_t b = 0; b < runs; b += 2) x1_blocks<K, 2>(blocks, b, group, run_at, amp);
    }
}

// Rows r and r + 1 of the x2 kernel's two groups. The lanes of an
// accumulator carry (group 1, column c), (group 2, c), (group 1, c + 1),
// (group 2, c + 1) for the even columns c in ascending order, the matrix
// entries coming as vectors from `mp`, the pair-block form of the matrix
// (pair_blocks); folding the halves at the end sums columns c and c + 1.
template <std::size_t K>
TAVRO3_AVX2_FMA inline void x2_rows(const double* mp, std::size_t r, const double* xs,
                                    bool low_is_target, const std::uint64_t* off, cd* amp) {
    constexpr std::size_t dim = std::size_t(1) << K;
    constexpr std::size_t pairs = dim / 2;
    in_register(xs);
    const double* e = mp + 8 * r * pairs;
    in_register(e);
    RowAcc acc[2];
#pragma GCC unroll 16
    for (std::size_t q = 0; q < pairs; ++q) {
        __m256d xr = _mm256_load_pd(xs + 8 * q), xi = _mm256_load_pd(xs + 8 * q + 4);
        in_register(xr);
        in_register(xi);
        for (std::size_t k = 0; k < 2; ++k) {
            __m256d mr = _mm256_load_pd(e + 8 * (k * pairs + q));
            __m256d mi = _mm256_load_pd(e + 8 * (k * pairs + q) + 4);
            in_register(mr);
            in_register(mi);
            if (q == 0)
                acc_first(acc[k], mr, mi, xr, xi);
            else
                acc_next(acc[k], mr, mi, xr, xi);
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

// Exactly one of qubits 0 and 1 is a target: two groups per batch. After the
// split (and, for target qubit 1, one lane permutation) the lanes hold
// (group 1, column c), (group 2, c), (group 1, c+1), (group 2, c+1). As in
// the x4 kernel, the members are parked on the stack and every row pair
// reloads them, so each load feeds at least two fused multiply-adds.
template <std::size_t K>
TAVRO3_AVX2_FMA inline void x2_batch(const cd* m, const std::uint64_t* off, std::size_t base,
                                     cd* amp) {
    constexpr std::size_t dim = std::size_t(1) << K;
    constexpr std::size_t runs = dim / 2;
    const bool low_is_target = off[1] == 1;  // else qubit 1 is the lowest target
    amp += base;
    alignas(32) double xs[8 * runs];
    for (std::size_t q = 0; q < runs; ++q) {
        __m256d xr, xi;
        load_run(amp + off[2 * q], xr, xi);
        if (!low_is_target) {
            xr = _mm256_permute4x64_pd(xr, 0xD8);
            xi = _mm256_permute4x64_pd(xi, 0xD8);
        }
        _mm256_store_pd(xs + 8 * q, xr);
        _mm256_store_pd(xs + 8 * q + 4, xi);
        prefetch_ahead(amp + off[2 * q]);
    }
    const double* mp = reinterpret_cast<const double*>(m);
#pragma GCC unroll 1
    for (std::size_t r = 0; r < dim; r += 2) x2_rows<K>(mp, r, xs, low_is_target, off, amp);
}

// Rows r .. r + N - 1 of the x4 kernel's four groups, each row as four
// partial sums over the columns in ascending order (RowAcc). `xs` holds the
// gathered members split into real and imaginary vectors (8 doubles per
// member); each column's pair is loaded once and serves all N rows.
template <std::size_t K, std::size_t N>
TAVRO3_AVX2_FMA __attribute__((always_inline)) inline void x4_rows(
    const double* md, std::size_t r, const double* xs, const std::uint64_t* off, cd* amp) {
    constexpr std::size_t dim = std::size_t(1) << K;
    in_register(xs);
    const double* row = md + 2 * r * dim;  // entry (r + k, c) at row + 2 * (k * dim + c)
    in_register(row);
    RowAcc acc[N];
    {
        __m256d xr = _mm256_load_pd(xs), xi = _mm256_load_pd(xs + 4);
        in_register(xr);
        in_register(xi);
        for (std::size_t k = 0; k < N; ++k) {
            const double* e = row + 2 * k * dim;
            acc_first(acc[k], _mm256_broadcast_sd(e), _mm256_broadcast_sd(e + 1), xr, xi);
        }
    }
#pragma GCC unroll 32
    for (std::size_t c = 1; c < dim; ++c) {
        __m256d xr = _mm256_load_pd(xs + 8 * c), xi = _mm256_load_pd(xs + 8 * c + 4);
        in_register(xr);
        in_register(xi);
        for (std::size_t k = 0; k < N; ++k) {
            const double* e = row + 2 * (k * dim + c);
            acc_next(acc[k], _mm256_broadcast_sd(e), _mm256_broadcast_sd(e + 1), xr, xi);
        }
    }
    for (std::size_t k = 0; k < N; ++k) store_run(amp + off[r + k], acc_re(acc[k]), acc_im(acc[k]));
}

// Neither qubit 0 nor 1 is a target: four groups per batch, lane L of every
// vector belonging to one group; matrix entries are broadcast to all lanes.
// The gathered members are parked on the stack and each row block reloads
// them column by column: with rows two or three at a time, the accumulators,
// the column's two member vectors and the broadcast entries fit the sixteen
// registers, so every load feeds at least two fused multiply-adds (members
// kept in an array of registers spill, and the compiler then folds the
// reloads into every multiply-add: an eighth slower for three targets). Three
// targets run fastest with rows two at a time, four and five with three at
// a time.
template <std::size_t K>
TAVRO3_AVX2_FMA inline void x4_batch(const cd* m, const std::uint64_t* off, std::size_t base,
                                     cd* amp) {
    constexpr std::size_t dim = std::size_t(1) << K;
    constexpr std::size_t rows = K == 3 ? 2 : 3;
    amp += base;
    alignas(32) double xs[8 * dim];
    for (std::size_t j = 0; j < dim; ++j) {
        __m256d xr, xi;
        load_run(amp + off[j], xr, xi);
        _mm256_store_pd(xs + 8 * j, xr);
        _mm256_store_pd(xs + 8 * j + 4, xi);
        prefetch_ahead(amp + off[j]);
    }
    const double* md = reinterpret_cast<const double*>(m);
    std::size_t r = 0;
    // With rows three at a time, a remainder of one row becomes two blocks
    // of two rows (a lone row has too few chains to hide the latency).
    constexpr std::size_t tail = dim % rows == 1 ? 4 : dim % rows;
#pragma GCC unroll 1
    for (; r + tail < dim; r += rows) x4_rows<K, rows>(md, r, xs, off, amp);
    for (; r < dim; r += 2) x4_rows<K, 2>(md, r, xs, off, amp);
}

// Two batches at once, `amps[q]` pointing at the base amplitude of batch q:
// member j of both batches is loaded before member j + 1, and each row block
// is computed for both batches before the next block.
template <std::size_t K>
TAVRO3_AVX2_FMA __attribute__((always_inline)) inline void x4_batch_pair(
    const cd* m, const std::uint64_t* off, cd* const* amps) {
    constexpr std::size_t B = 2;
    constexpr std::size_t dim = std::size_t(1) << K;
    constexpr std::size_t rows = K == 3 ? 2 : 3;
    alignas(32) double xs[B][8 * dim];
    for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t q = 0; q < B; ++q) {
            __m256d xr, xi;
            load_run(amps[q] + off[j], xr, xi);
            _mm256_store_pd(xs[q] + 8 * j, xr);
            _mm256_store_pd(xs[q] + 8 * j + 4, xi);
            prefetch_ahead(amps[q] + off[j]);
        }
    const double* md = reinterpret_cast<const double*>(m);
    std::size_t r = 0;
    constexpr std::size_t tail = dim % rows == 1 ? 4 : dim % rows;
#pragma GCC unroll 1
    for (; r + tail < dim; r += rows)
        for (std::size_t q = 0; q < B; ++q) x4_rows<K, rows>(md, r, xs[q], off, amps[q]);
    for (; r < dim; r += 2)
        for (std::size_t q = 0; q < B; ++q) x4_rows<K, 2>(md, r, xs[q], off, amps[q]);
}

// One batch: the offset table, then the batch on it. (The dispatcher builds
// the table, and for x1 the column-block copy, once per call instead.)
template <std::size_t K, void (*batch)(const cd*, const std::uint64_t*, std::size_t, cd*)>
TAVRO3_AVX2_FMA inline void one_batch(const cd* m, const std::vector<std::size_t>& targets,
                                      std::size_t base, cd* amp) {
    alignas(32) std::uint64_t off[std::size_t(1) << K];
    member_offsets<K>(targets, off);
    batch(m, off, base, amp);
}

template <std::size_t K>
TAVRO3_AVX2_FMA void avx_dense_kernel_x1(const cd* m, const std::vector<std::size_t>& targets,
                                         std::size_t base, cd* amp) {
    constexpr std::size_t dim = std::size_t(1) << K;
    alignas(32) cd blocks[dim * dim];
    column_blocks(m, dim, reinterpret_cast<double*>(blocks));
    one_batch<K, &x1_batch<K>>(blocks, targets, base, amp);
}
template <std::size_t K>
TAVRO3_AVX2_FMA void avx_dense_kernel_x2(const cd* m, const std::vector<std::size_t>& targets,
                                         std::size_t base, cd* amp) {
    constexpr std::size_t dim = std::size_t(1) << K;
    alignas(32) cd blocks[2 * dim * dim];
    pair_blocks(m, dim, reinterpret_cast<double*>(blocks));
    one_batch<K, &x2_batch<K>>(blocks, targets, base, amp);
}
template <std::size_t K>
TAVRO3_AVX2_FMA void avx_dense_kernel_x4(const cd* m, const std::vector<std::size_t>& targets,
                                         std::size_t base, cd* amp) {
    one_batch<K, &x4_batch<K>>(m, targets, base, amp);
}

#else  // not x86: never selected, since cpu_has_avx2_fma() is false there

template <std::size_t K>
void member_offsets(const std::vector<std::size_t>&, std::uint64_t*) {}
template <std::size_t K>
void x1_batch(const cd*, const std::uint64_t*, std::size_t, cd*) {
    throw std::logic_error("AVX2/FMA kernels are not available on this processor.");
}
template <std::size_t K>
void x2_batch(const cd*, const std::uint64_t*, std::size_t, cd*) {
    throw std::logic_error("AVX2/FMA kernels are not available on this processor.");
}
template <std::size_t K>
void x4_batch(const cd*, const std::uint64_t*, std::size_t, cd*) {
    throw std::logic_error("AVX2/FMA kernels are not available on this processor.");
}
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

using Batch = void (*)(const cd*, const std::uint64_t*, std::size_t, cd*);

namespace {

// Batches first, first + step, ... below last, one after the other on the
// calling thread: the relative offset table is built once, and the base of
// the next batch is the next index above the current one whose target bits
// are clear and whose bits telling the groups of a batch apart are clear as
// well (`skip` holds all of these), so no base is computed from scratch.
template <std::size_t K, Batch batch>
TAVRO3_AVX2_FMA void run_batches(const cd* m, const std::vector<std::size_t>& targets,
                                 std::uint64_t first, std::uint64_t last, std::uint64_t step,
                                 cd* amp) {
    alignas(32) std::uint64_t off[std::size_t(1) << K];
    member_offsets<K>(targets, off);
    std::uint64_t mask = 0;
    for (std::size_t t : targets) mask |= std::uint64_t(1) << t;
    const std::uint64_t skip = mask | insert_zero_bits(step - 1, targets);
    std::uint64_t b = insert_zero_bits(first, targets);
    for (std::uint64_t s = first; s < last; s += step) {
        batch(m, off, b, amp);
        b = ((b | skip) + 1) & ~mask;
    }
}


// From this lowest target on, every member of an x4 batch lies on a page of
// its own, and all members' pages compete for the same few entries of the
// processor's address translation cache: each batch then pays for a
// translation at every member, once to load and once to store. Two batches
// at once pay once for both (the two runs of a member are neighbours on one
// page). Below it, pairing measured slower; so it did for five targets on
// a state in main memory (two batches' 64 runs at once).
constexpr std::size_t kX4PairsFrom = 8;

// The x4 kernel's batches two at a time, from group first to group last
// (both multiples of 8: the caller splits the groups into whole pairs of
// batches, and G is a multiple of 8 whenever the lowest target is at least
// kX4PairsFrom).
template <std::size_t K>
TAVRO3_AVX2_FMA void run_x4_pairs(const cd* m, const std::vector<std::size_t>& targets,
                                  std::uint64_t first, std::uint64_t last, std::uint64_t,
                                  cd* amp) {
    alignas(32) std::uint64_t off[std::size_t(1) << K];
    member_offsets<K>(targets, off);
    std::uint64_t mask = 0;
    for (std::size_t t : targets) mask |= std::uint64_t(1) << t;
    const std::uint64_t skip = mask | insert_zero_bits(3, targets);  // one batch: 4 groups
    std::uint64_t b = insert_zero_bits(first, targets);
    for (std::uint64_t s = first; s < last; s += 8) {
        const std::uint64_t b2 = ((b | skip) + 1) & ~mask;
        cd* const amps[2] = {amp + b, amp + b2};
        x4_batch_pair<K>(m, off, amps);
        b = ((b2 | skip) + 1) & ~mask;
    }
}

}  // namespace

template <std::size_t K>
void apply_dense_gate_avx(LargeVector<cd>& amplitudes, std::vector<std::size_t>& targets,
                          const std::vector<cd>& matrix, std::size_t n) {
    constexpr std::size_t dim = std::size_t(1) << K;
    if (targets.size() != K || matrix.size() != dim * dim || n < K || n >= 64 ||
        amplitudes.size() != (std::uint64_t(1) << n))
        throw std::runtime_error("apply_dense_gate_avx: inconsistent targets, matrix or state.");
    std::sort(targets.begin(), targets.end());
    // Twice the matrix: the x2 kernel's form of the copy needs that much.
    alignas(32) cd copy[2 * dim * dim];

    using Runner = void (*)(const cd*, const std::vector<std::size_t>&, std::uint64_t,
                            std::uint64_t, std::uint64_t, cd*);
    Runner runner;
    std::uint64_t step;
    if (targets[1] == 1) {
        column_blocks(matrix.data(), dim, reinterpret_cast<double*>(copy));
        runner = &run_batches<K, &x1_batch<K>>;
        step = 1;
    } else if (targets[0] >= 2) {
        std::copy(matrix.begin(), matrix.end(), copy);
        if (K <= 4 && targets[0] >= kX4PairsFrom) {
            runner = &run_x4_pairs<K>;
            step = 8;  // the unit the threads share: two batches
        } else {
            runner = &run_batches<K, &x4_batch<K>>;
            step = 4;
        }
    } else {
        pair_blocks(matrix.data(), dim, reinterpret_cast<double*>(copy));
        runner = &run_batches<K, &x2_batch<K>>;
        step = 2;
    }
    const std::uint64_t groups = std::uint64_t(1) << (n - K);
    const std::uint64_t batches = groups / step;
    cd* amp = amplitudes.data();
    const std::vector<std::size_t>& sorted = targets;
    // Static schedule: each thread one contiguous range of batches.
#pragma omp parallel num_threads(kernels::loop_threads(groups))
    {
        const std::uint64_t id = static_cast<std::uint64_t>(omp_get_thread_num());
        const std::uint64_t nt = static_cast<std::uint64_t>(omp_get_num_threads());
        const std::uint64_t share = batches / nt, extra = batches % nt;
        const std::uint64_t first = share * id + std::min(id, extra);
        const std::uint64_t count = share + (id < extra ? 1 : 0);
        if (count) runner(copy, sorted, first * step, (first + count) * step, step, amp);
    }
}

#define TAVRO3_DENSE_AVX_INSTANTIATE(K)                                                        \
    template void apply_dense_gate_avx<K>(LargeVector<cd>&, std::vector<std::size_t>&,       \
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
