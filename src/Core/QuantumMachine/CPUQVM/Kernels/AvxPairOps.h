#pragma once
// The 2x2 operations of the vectorised one-qubit kernels on two pairs at once:
// x0 holds two amplitudes with the target bit clear, x1 the two partners with
// it set (real and imaginary parts interleaved). Shared by the gate kernels
// and the adjoint sweep's passes; include only from files whose users call
// them under cpu_has_avx2_fma(), and only from functions marked TAVRO3_AVX2_FMA.
//
// Complex products use the interleaved layout directly: for a broadcast
// constant (mr, mi), m * x = fmaddsub(mr, x, mi * swap(x)), swap exchanging
// the real and imaginary part of each amplitude.
#include <complex>
#include <utility>

#include "Core/QuantumMachine/CPUQVM/Kernels/DenseAvxKernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace Tavro3::kernels::avx {

using cd = std::complex<double>;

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

}  // namespace Tavro3::kernels::avx

#endif
