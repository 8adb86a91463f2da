// Vectorised passes of the adjoint sweep. A step takes two pairs of each
// state, as the one-qubit gate kernels do (AvxPairOps.h): x0 holds the members
// with the qubit's bit clear, x1 those with it set, two amplitudes per vector.
// An iteration takes two steps, each with accumulators of its own, so that the
// fused multiply-adds of the overlap do not wait on each other. Only the
// functions marked TAVRO3_AVX2_FMA carry AVX instructions; the OpenMP region
// gives each thread one range of pairs and calls one such function on it.
#include "Variational/AdjointSweepAvx.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "Core/QuantumMachine/CPUQVM/Kernels/AvxGateKernels.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/AvxPairOps.h"
#include "Core/QuantumMachine/ThreadPolicy.h"

namespace Tavro3 {
namespace adjoint_kernels {

using cd = std::complex<double>;
using kernels::PairForm;

namespace {

// One thread's sums of conj(u0) v0 and conj(u1) v1 over its pairs, where the
// overlap of a pair is conj(u0) v0 +- conj(u1) v1 (see overlap_step).
struct OverlapSums {
    double re0 = 0, im0 = 0, re1 = 0, im1 = 0;
};

using RangeFn = void (*)(cd* a, cd* l, unsigned qubit, std::uint64_t first, std::uint64_t last,
                         const cd* m, OverlapSums& out);

// The calling thread's range [first, last) of `count` iterations: whole steps
// of `unit` iterations, split as evenly as a static schedule splits them.
void thread_range(std::uint64_t count, std::uint64_t unit, std::uint64_t& first,
                  std::uint64_t& last) {
    const std::uint64_t steps = count / unit;
    const std::uint64_t id = static_cast<std::uint64_t>(omp_get_thread_num());
    const std::uint64_t nt = static_cast<std::uint64_t>(omp_get_num_threads());
    const std::uint64_t share = steps / nt, extra = steps % nt;
    first = unit * (share * id + std::min(id, extra));
    last = first + unit * (share + (id < extra ? 1 : 0));
}

// Runs `fn` over all pairs of the states, one range per thread, and adds the
// threads' sums.
OverlapSums run_ranges(RangeFn fn, Amplitudes& state, Amplitudes& lambda, unsigned qubit,
                       const cd* m) {
    const std::uint64_t pairs = state.size() / 2;
    const int threads = threading::loop_threads(pairs);
    cd* a = state.data();
    cd* l = lambda.data();
    OverlapSums total;
    if (threads <= 1) {
        fn(a, l, qubit, 0, pairs, m, total);
        return total;
    }
    double re0 = 0, im0 = 0, re1 = 0, im1 = 0;
#pragma omp parallel num_threads(threads) reduction(+ : re0, im0, re1, im1)
    {
        std::uint64_t first = 0, last = 0;
        thread_range(pairs, 4, first, last);
        OverlapSums s;
        if (first < last) fn(a, l, qubit, first, last, m, s);
        re0 += s.re0, im0 += s.im0, re1 += s.re1, im1 += s.im1;
    }
    total.re0 = re0, total.im0 = im0, total.re1 = re1, total.im1 = im1;
    return total;
}

#if defined(__x86_64__) || defined(__i386__)

using namespace kernels::avx;

// Accumulators of one step. The lanes of u * v sum to Re conj(u) v; those of
// u * swap(v) hold (ur vi, ui vr) per amplitude, so Im conj(u) v is the sum of
// the even lanes minus that of the odd ones.
struct Acc {
    __m256d r0, i0, r1, i1;
};

TAVRO3_AVX2_FMA inline void clear(Acc& acc) {
    acc.r0 = acc.i0 = acc.r1 = acc.i1 = _mm256_setzero_pd();
}

// The overlap <lambda| P A> of a pair by Pauli letter (0 X, 1 Y, 2 Z) is
//   Z: conj(l0) a0 - conj(l1) a1,  X: conj(l0) a1 + conj(l1) a0,
//   Y: i (conj(l1) a0 - conj(l0) a1);
// the two products are summed apart and joined once at the end.
template <int Letter>
TAVRO3_AVX2_FMA inline void overlap_step(Acc& acc, __m256d a0, __m256d a1, __m256d l0,
                                         __m256d l1) {
    const __m256d u0 = Letter == 1 ? l1 : l0, u1 = Letter == 1 ? l0 : l1;
    const __m256d v0 = Letter == 0 ? a1 : a0, v1 = Letter == 0 ? a0 : a1;
    acc.r0 = _mm256_fmadd_pd(u0, v0, acc.r0);
    acc.i0 = _mm256_fmadd_pd(u0, swap_parts(v0), acc.i0);
    acc.r1 = _mm256_fmadd_pd(u1, v1, acc.r1);
    acc.i1 = _mm256_fmadd_pd(u1, swap_parts(v1), acc.i1);
}

TAVRO3_AVX2_FMA inline double lane_sum(__m256d v) {
    alignas(32) double d[4];
    _mm256_store_pd(d, v);
    return (d[0] + d[1]) + (d[2] + d[3]);
}

TAVRO3_AVX2_FMA inline double even_minus_odd(__m256d v) {
    alignas(32) double d[4];
    _mm256_store_pd(d, v);
    return (d[0] - d[1]) + (d[2] - d[3]);
}

// The two pairs p, p + 1 (p even) of qubit t, i0 the index of the first
// pair's member with the bit clear. Above qubit 0 the members of the two pairs
// are adjacent; on qubit 0 amplitudes i0 .. i0 + 3 are regrouped into
// (i0, i0 + 2) and (i0 + 1, i0 + 3).
template <bool Low>
TAVRO3_AVX2_FMA inline void load_step(const cd* a, std::uint64_t i0, std::uint64_t bit,
                                      __m256d& x0, __m256d& x1) {
    if (Low) {
        const __m256d v0 = load(a + i0), v1 = load(a + i0 + 2);
        x0 = _mm256_permute2f128_pd(v0, v1, 0x20);
        x1 = _mm256_permute2f128_pd(v0, v1, 0x31);
    } else {
        x0 = load(a + i0);
        x1 = load(a + i0 + bit);
    }
}

template <bool Low>
TAVRO3_AVX2_FMA inline void store_step(cd* a, std::uint64_t i0, std::uint64_t bit, __m256d x0,
                                       __m256d x1) {
    if (Low) {
        store(a + i0, _mm256_permute2f128_pd(x0, x1, 0x20));
        store(a + i0 + 2, _mm256_permute2f128_pd(x0, x1, 0x31));
    } else {
        store(a + i0, x0);
        store(a + i0 + bit, x1);
    }
}

// Pairs [first, last) (multiples of 4) of `qubit`: the overlap for Letter (none
// when Letter < 0) read before the pair changes, then Op applied to A and,
// when Carry, to lambda.
template <int Letter, class Op, bool Carry, bool Low>
TAVRO3_AVX2_FMA void pass_range(cd* a, cd* l, unsigned qubit, std::uint64_t first,
                                std::uint64_t last, const cd* m, OverlapSums& out) {
    constexpr bool overlap = Letter >= 0;
    const Op op(m);
    const std::uint64_t bit = std::uint64_t(1) << qubit, low = bit - 1;
    Acc acc[2];
    clear(acc[0]);
    clear(acc[1]);
    for (std::uint64_t i = first; i < last; i += 4) {
        for (int s = 0; s < 2; ++s) {
            const std::uint64_t p = i + 2 * s;
            const std::uint64_t i0 = Low ? 2 * p : ((p & ~low) << 1) | (p & low);
            __m256d a0, a1, l0, l1;
            load_step<Low>(a, i0, bit, a0, a1);
            load_step<Low>(l, i0, bit, l0, l1);
            if (overlap) overlap_step<overlap ? Letter : 0>(acc[s], a0, a1, l0, l1);
            op(a0, a1);
            store_step<Low>(a, i0, bit, a0, a1);
            if (Carry) {
                op(l0, l1);
                store_step<Low>(l, i0, bit, l0, l1);
            }
        }
    }
    if (!overlap) return;
    out.re0 = lane_sum(_mm256_add_pd(acc[0].r0, acc[1].r0));
    out.im0 = even_minus_odd(_mm256_add_pd(acc[0].i0, acc[1].i0));
    out.re1 = lane_sum(_mm256_add_pd(acc[0].r1, acc[1].r1));
    out.im1 = even_minus_odd(_mm256_add_pd(acc[0].i1, acc[1].i1));
}

template <int Letter, class Op, bool Carry>
RangeFn range_of(unsigned qubit) {
    return qubit == 0 ? &pass_range<Letter, Op, Carry, true> : &pass_range<Letter, Op, Carry, false>;
}

// The cheapest operation the undo matrix allows (it is applied exactly as the
// one-qubit gate kernels apply it).
template <int Letter, bool Carry>
RangeFn pass_of(PairForm form, unsigned qubit) {
    switch (form) {
        case PairForm::Diagonal: return range_of<Letter, DiagonalOp, Carry>(qubit);
        case PairForm::AntiDiagonal: return range_of<Letter, AntiDiagonalOp, Carry>(qubit);
        case PairForm::Real: return range_of<Letter, RealOp, Carry>(qubit);
        case PairForm::RxLike: return range_of<Letter, RxLikeOp, Carry>(qubit);
        default: return range_of<Letter, GeneralOp, Carry>(qubit);
    }
}

// CNOT on pairs k, k + 1 of the quarter index (k even, both bits above qubit
// 0, so the two swapped runs are adjacent amplitudes): runs of two swapped in
// both states.
TAVRO3_AVX2_FMA void cnot_range(cd* a, cd* l, unsigned lo, unsigned hi, std::uint64_t cbit,
                                std::uint64_t tbit, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t k = first; k < last; k += 2) {
        const std::uint64_t j0 = insert_two_zeros(k, lo, hi) | cbit, j1 = j0 | tbit;
        const __m256d a0 = load(a + j0), a1 = load(a + j1);
        const __m256d l0 = load(l + j0), l1 = load(l + j1);
        store(a + j0, a1);
        store(a + j1, a0);
        store(l + j0, l1);
        store(l + j1, l0);
    }
}

constexpr bool kHaveX86 = true;

#else  // not x86: never selected, since cpu_has_avx2_fma() is false there

template <int Letter, bool Carry>
RangeFn pass_of(PairForm, unsigned) {
    return nullptr;
}

void cnot_range(cd*, cd*, unsigned, unsigned, std::uint64_t, std::uint64_t, std::uint64_t,
                std::uint64_t) {}

constexpr bool kHaveX86 = false;

#endif

}  // namespace

std::complex<double> undo_rotation_with_overlap_avx(Amplitudes& state, Amplitudes& lambda,
                                                    unsigned qubit, GateType letter,
                                                    const Matrix2& undo, bool carry) {
    const cd* m = reinterpret_cast<const cd*>(undo.m);
    const PairForm form = kernels::classify_2x2(m);
    RangeFn fn;
    if (letter == GateType::X)
        fn = carry ? pass_of<0, true>(form, qubit) : pass_of<0, false>(form, qubit);
    else if (letter == GateType::Y)
        fn = carry ? pass_of<1, true>(form, qubit) : pass_of<1, false>(form, qubit);
    else
        fn = carry ? pass_of<2, true>(form, qubit) : pass_of<2, false>(form, qubit);
    const OverlapSums s = run_ranges(fn, state, lambda, qubit, m);
    // Z and Y subtract the second product, X adds it; Y is then times i.
    if (letter == GateType::X) return {s.re0 + s.re1, s.im0 + s.im1};
    const double re = s.re0 - s.re1, im = s.im0 - s.im1;
    if (letter == GateType::Y) return {-im, re};
    return {re, im};
}

bool apply_both_avx(const BothUndo& g, Amplitudes& state, Amplitudes& lambda) {
    if (!kHaveX86 || state.size() < 8 || lambda.size() != state.size()) return false;
    if (g.kind == BothUndo::kOneQubit) {
        const cd* m = reinterpret_cast<const cd*>(g.undo.m);
        run_ranges(pass_of<-1, true>(kernels::classify_2x2(m), g.first), state, lambda, g.first,
                   m);
        return true;
    }
    const unsigned lo = std::min(g.first, g.second), hi = std::max(g.first, g.second);
    if (lo == 0) return false;  // the swapped amplitudes are not adjacent
    const std::uint64_t cbit = std::uint64_t(1) << g.first, tbit = std::uint64_t(1) << g.second;
    const std::uint64_t quarter = state.size() / 4;
    cd* a = state.data();
    cd* l = lambda.data();
#pragma omp parallel num_threads(threading::loop_threads(quarter))
    {
        std::uint64_t first = 0, last = 0;
        thread_range(quarter, 2, first, last);
        cnot_range(a, l, lo, hi, cbit, tbit, first, last);
    }
    return true;
}

}  // namespace adjoint_kernels
}  // namespace Tavro3
