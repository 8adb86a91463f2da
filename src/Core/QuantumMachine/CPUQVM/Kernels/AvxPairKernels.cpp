// Vectorised one-qubit kernels. A step takes two pairs: x0 holds their
// members with the target bit clear, x1 those with it set (two amplitudes per
// vector, real and imaginary parts interleaved). Only the functions marked
// TAVRO3_AVX2_FMA carry AVX instructions; the OpenMP loop runs over chunks of
// pairs and calls one such function per chunk.
//
// Complex products use the interleaved layout directly: for a broadcast
// constant (mr, mi), m * x = fmaddsub(mr, x, mi * swap(x)), swap exchanging
// the real and imaginary part of each amplitude.
#include "Core/QuantumMachine/CPUQVM/Kernels/AvxGateKernels.h"

#include <algorithm>

#include "Core/QuantumMachine/CPUQVM/Kernels/DenseAvxKernels.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/KernelLoops.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRO3_HAVE_X86 1
#endif

namespace Tavro3::kernels {

using cd = std::complex<double>;

PairForm classify_2x2(const cd* m) {
    const cd zero(0.0, 0.0);
    if (m[1] == zero && m[2] == zero) return PairForm::Diagonal;
    if (m[0] == zero && m[3] == zero) return PairForm::AntiDiagonal;
    if (m[0].imag() == 0.0 && m[1].imag() == 0.0 && m[2].imag() == 0.0 && m[3].imag() == 0.0)
        return PairForm::Real;
    if (m[0] == m[3] && m[0].imag() == 0.0 && m[1] == m[2] && m[1].real() == 0.0)
        return PairForm::RxLike;
    return PairForm::General;
}

#ifdef TAVRO3_HAVE_X86

namespace {

TAVRO3_AVX2_FMA inline __m256d swap_parts(__m256d x) { return _mm256_permute_pd(x, 0x5); }

// m * x for a constant split into broadcast parts.
TAVRO3_AVX2_FMA inline __m256d cmul(__m256d mr, __m256d mi, __m256d x) {
    return _mm256_fmaddsub_pd(mr, x, _mm256_mul_pd(mi, swap_parts(x)));
}

// m0 * x0 + m1 * x1.
TAVRO3_AVX2_FMA inline __m256d cmul2(__m256d mr0, __m256d mi0, __m256d x0, __m256d mr1,
                                     __m256d mi1, __m256d x1) {
    const __m256d re = _mm256_fmadd_pd(mr1, x1, _mm256_mul_pd(mr0, x0));
    const __m256d im = _mm256_fmadd_pd(mi1, swap_parts(x1), _mm256_mul_pd(mi0, swap_parts(x0)));
    return _mm256_addsub_pd(re, im);
}

struct Entries {
    __m256d r[4], i[4];
    TAVRO3_AVX2_FMA explicit Entries(const cd* m) {
        for (int k = 0; k < 4; ++k) {
            r[k] = _mm256_set1_pd(m[k].real());
            i[k] = _mm256_set1_pd(m[k].imag());
        }
    }
};

struct GeneralOp {
    Entries e;
    TAVRO3_AVX2_FMA explicit GeneralOp(const cd* m) : e(m) {}
    TAVRO3_AVX2_FMA void operator()(__m256d& x0, __m256d& x1) const {
        const __m256d y0 = cmul2(e.r[0], e.i[0], x0, e.r[1], e.i[1], x1);
        x1 = cmul2(e.r[2], e.i[2], x0, e.r[3], e.i[3], x1);
        x0 = y0;
    }
};

struct DiagonalOp {
    Entries e;
    TAVRO3_AVX2_FMA explicit DiagonalOp(const cd* m) : e(m) {}
    TAVRO3_AVX2_FMA void operator()(__m256d& x0, __m256d& x1) const {
        x0 = cmul(e.r[0], e.i[0], x0);
        x1 = cmul(e.r[3], e.i[3], x1);
    }
};

struct AntiDiagonalOp {
    Entries e;
    TAVRO3_AVX2_FMA explicit AntiDiagonalOp(const cd* m) : e(m) {}
    TAVRO3_AVX2_FMA void operator()(__m256d& x0, __m256d& x1) const {
        const __m256d y0 = cmul(e.r[1], e.i[1], x1);
        x1 = cmul(e.r[2], e.i[2], x0);
        x0 = y0;
    }
};

// Real entries scale real and imaginary parts alike.
struct RealOp {
    __m256d m0, m1, m2, m3;
    TAVRO3_AVX2_FMA explicit RealOp(const cd* m)
        : m0(_mm256_set1_pd(m[0].real())), m1(_mm256_set1_pd(m[1].real())),
          m2(_mm256_set1_pd(m[2].real())), m3(_mm256_set1_pd(m[3].real())) {}
    TAVRO3_AVX2_FMA void operator()(__m256d& x0, __m256d& x1) const {
        const __m256d y0 = _mm256_fmadd_pd(m1, x1, _mm256_mul_pd(m0, x0));
        x1 = _mm256_fmadd_pd(m3, x1, _mm256_mul_pd(m2, x0));
        x0 = y0;
    }
};

// c x0 + i s x1 and i s x0 + c x1: i s x = (-s Im x, s Re x).
struct RxLikeOp {
    __m256d c, s;
    TAVRO3_AVX2_FMA explicit RxLikeOp(const cd* m)
        : c(_mm256_set1_pd(m[0].real())), s(_mm256_set1_pd(m[1].imag())) {}
    TAVRO3_AVX2_FMA void operator()(__m256d& x0, __m256d& x1) const {
        const __m256d y0 = _mm256_fmaddsub_pd(c, x0, _mm256_mul_pd(s, swap_parts(x1)));
        x1 = _mm256_fmaddsub_pd(c, x1, _mm256_mul_pd(s, swap_parts(x0)));
        x0 = y0;
    }
};

struct XOp {
    TAVRO3_AVX2_FMA explicit XOp(const cd*) {}
    TAVRO3_AVX2_FMA void operator()(__m256d& x0, __m256d& x1) const { std::swap(x0, x1); }
};

// -i x1 = (Im x1, -Re x1) and i x0 = (-Im x0, Re x0): sign flips are exact.
struct YOp {
    __m256d neg_odd, neg_even;
    TAVRO3_AVX2_FMA explicit YOp(const cd*)
        : neg_odd(_mm256_set_pd(-0.0, 0.0, -0.0, 0.0)),
          neg_even(_mm256_set_pd(0.0, -0.0, 0.0, -0.0)) {}
    TAVRO3_AVX2_FMA void operator()(__m256d& x0, __m256d& x1) const {
        const __m256d y0 = _mm256_xor_pd(swap_parts(x1), neg_odd);
        x1 = _mm256_xor_pd(swap_parts(x0), neg_even);
        x0 = y0;
    }
};

// The same sums and product as the scalar kernel, so the results are equal.
struct HOp {
    __m256d h;
    TAVRO3_AVX2_FMA explicit HOp(const cd*) : h(_mm256_set1_pd(0.7071067811865476)) {}
    TAVRO3_AVX2_FMA void operator()(__m256d& x0, __m256d& x1) const {
        const __m256d y0 = _mm256_mul_pd(_mm256_add_pd(x0, x1), h);
        x1 = _mm256_mul_pd(_mm256_sub_pd(x0, x1), h);
        x0 = y0;
    }
};

TAVRO3_AVX2_FMA inline __m256d load(const cd* p) {
    return _mm256_loadu_pd(reinterpret_cast<const double*>(p));
}
TAVRO3_AVX2_FMA inline void store(cd* p, __m256d v) {
    _mm256_storeu_pd(reinterpret_cast<double*>(p), v);
}

// Pairs first .. first + count - 1 (count even, the chunk inside one run of
// 2^t pairs when staged). Target 0: pair i is amplitudes 2i and 2i + 1, and
// a step regroups amplitudes 4j .. 4j + 3 into (4j, 4j + 2) and (4j + 1, 4j + 3).
template <class Op>
TAVRO3_AVX2_FMA void pair_chunk(cd* a, std::uint64_t first, std::uint64_t count, std::size_t t,
                                std::uint64_t cmask, bool staged, const cd* m) {
    const Op op(m);
    if (t == 0) {
        for (std::uint64_t i = first; i < first + count; i += 2) {
            cd* p = a + 2 * i;
            if ((2 * i & cmask) != cmask) continue;
            const __m256d v0 = load(p), v1 = load(p + 2);
            __m256d x0 = _mm256_permute2f128_pd(v0, v1, 0x20);
            __m256d x1 = _mm256_permute2f128_pd(v0, v1, 0x31);
            op(x0, x1);
            store(p, _mm256_permute2f128_pd(x0, x1, 0x20));
            store(p + 2, _mm256_permute2f128_pd(x0, x1, 0x31));
        }
        return;
    }
    const std::uint64_t low = (std::uint64_t(1) << t) - 1;
    const std::uint64_t bit = std::uint64_t(1) << t;
    if (!staged) {
        for (std::uint64_t i = first; i < first + count; i += 2) {
            const std::uint64_t i0 = ((i & ~low) << 1) | (i & low);
            if ((i0 & cmask) != cmask) continue;
            __m256d x0 = load(a + i0), x1 = load(a + (i0 | bit));
            op(x0, x1);
            store(a + i0, x0);
            store(a + (i0 | bit), x1);
        }
        return;
    }
    // Far members: staged through a buffer as two contiguous runs.
    const std::uint64_t i0s = ((first & ~low) << 1) | (first & low);
    if ((i0s & cmask & ~(count - 1)) != (cmask & ~(count - 1))) return;
    StageBuffer<cd> stage;
    cd* p = stage.data();
    std::copy(a + i0s, a + i0s + count, p);
    std::copy(a + (i0s | bit), a + (i0s | bit) + count, p + count);
    for (std::uint64_t j = 0; j < count; j += 2) {
        if (((i0s + j) & cmask) != cmask) continue;
        __m256d x0 = load(p + j), x1 = load(p + count + j);
        op(x0, x1);
        store(p + j, x0);
        store(p + count + j, x1);
    }
    std::copy(p, p + count, a + i0s);
    std::copy(p + count, p + 2 * count, a + (i0s | bit));
}

using ChunkFn = void (*)(cd*, std::uint64_t, std::uint64_t, std::size_t, std::uint64_t, bool,
                         const cd*);

ChunkFn chunk_of(PairForm form) {
    switch (form) {
        case PairForm::Diagonal: return &pair_chunk<DiagonalOp>;
        case PairForm::AntiDiagonal: return &pair_chunk<AntiDiagonalOp>;
        case PairForm::Real: return &pair_chunk<RealOp>;
        case PairForm::RxLike: return &pair_chunk<RxLikeOp>;
        case PairForm::X: return &pair_chunk<XOp>;
        case PairForm::Y: return &pair_chunk<YOp>;
        case PairForm::H: return &pair_chunk<HOp>;
        default: return &pair_chunk<GeneralOp>;
    }
}

}  // namespace

bool avx_pair_gate(cd* a, std::size_t n, std::size_t t, std::uint64_t cmask, PairForm form,
                   const cd* m) {
    if (n < 2) return false;
    // The two pairs of a step differ in qubit 0 (qubit 1 for target 0).
    const std::uint64_t step_bit = t == 0 ? 2 : 1;
    if (cmask & step_bit) return false;
    const std::uint64_t pairs = std::uint64_t(1) << (n - 1);
    const std::uint64_t chunk = std::min<std::uint64_t>(kStageChunk, pairs);
    const std::uint64_t chunks = pairs / chunk;
    const bool staged = t >= far_target_log2();
    const ChunkFn run = chunk_of(form);
#pragma omp parallel for num_threads(loop_threads(pairs)) schedule(static)
    for (std::uint64_t c = 0; c < chunks; ++c) run(a, c * chunk, chunk, t, cmask, staged, m);
    return true;
}

#else  // not x86: the scalar kernels run

bool avx_pair_gate(cd*, std::size_t, std::size_t, std::uint64_t, PairForm, const cd*) {
    return false;
}

#endif

}  // namespace Tavro3::kernels
