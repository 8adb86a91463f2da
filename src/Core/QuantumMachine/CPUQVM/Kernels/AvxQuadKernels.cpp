// Vectorised general 4x4 kernel. A step takes two quadruples: x[c] holds
// member c of both (c = bit of q0 + 2 * bit of q1), two amplitudes per vector.
// With both targets above qubit 0 the two quadruples are adjacent and each
// x[c] is one load; with a target on qubit 0 each quadruple's members come in
// vectors of two (bit 0 clear and set), regrouped by 128-bit lane moves.
// Only the functions marked TAVRO3_AVX2_FMA carry AVX instructions.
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

#ifdef TAVRO3_HAVE_X86

namespace {

TAVRO3_AVX2_FMA inline __m256d swap_parts(__m256d x) { return _mm256_permute_pd(x, 0x5); }

// Row r of the result: sum over c of m[r][c] x[c], real-part products and
// swapped imaginary-part products summed apart and joined by one addsub.
struct GeneralOp {
    __m256d r[16], i[16];
    TAVRO3_AVX2_FMA explicit GeneralOp(const cd* m) {
        for (int k = 0; k < 16; ++k) {
            r[k] = _mm256_set1_pd(m[k].real());
            i[k] = _mm256_set1_pd(m[k].imag());
        }
    }
    TAVRO3_AVX2_FMA void operator()(__m256d* x) const {
        const __m256d s[4] = {swap_parts(x[0]), swap_parts(x[1]), swap_parts(x[2]),
                              swap_parts(x[3])};
        __m256d y[4];
        for (int row = 0; row < 4; ++row) {
            const __m256d* mr = r + 4 * row;
            const __m256d* mi = i + 4 * row;
            __m256d re = _mm256_mul_pd(mr[0], x[0]);
            __m256d im = _mm256_mul_pd(mi[0], s[0]);
            re = _mm256_fmadd_pd(mr[1], x[1], re);
            im = _mm256_fmadd_pd(mi[1], s[1], im);
            re = _mm256_fmadd_pd(mr[2], x[2], re);
            im = _mm256_fmadd_pd(mi[2], s[2], im);
            re = _mm256_fmadd_pd(mr[3], x[3], re);
            im = _mm256_fmadd_pd(mi[3], s[3], im);
            y[row] = _mm256_addsub_pd(re, im);
        }
        for (int c = 0; c < 4; ++c) x[c] = y[c];
    }
};

struct DiagonalOp {
    __m256d r[4], i[4];
    TAVRO3_AVX2_FMA explicit DiagonalOp(const cd* m) {
        for (int k = 0; k < 4; ++k) {
            r[k] = _mm256_set1_pd(m[5 * k].real());
            i[k] = _mm256_set1_pd(m[5 * k].imag());
        }
    }
    TAVRO3_AVX2_FMA void operator()(__m256d* x) const {
        for (int c = 0; c < 4; ++c)
            x[c] = _mm256_fmaddsub_pd(r[c], x[c], _mm256_mul_pd(i[c], swap_parts(x[c])));
    }
};

TAVRO3_AVX2_FMA inline __m256d load(const cd* p) {
    return _mm256_loadu_pd(reinterpret_cast<const double*>(p));
}
TAVRO3_AVX2_FMA inline void store(cd* p, __m256d v) {
    _mm256_storeu_pd(reinterpret_cast<double*>(p), v);
}

struct QuadLayout {
    std::size_t q0, q1, lo, hi;
    std::uint64_t low_mask, mid_mask, m0, m1;
    std::uint64_t base_of(std::uint64_t i) const {
        return (i & low_mask) | ((i & mid_mask & ~low_mask) << 1) | ((i & ~mid_mask) << 2);
    }
};

QuadLayout layout_of(std::size_t q0, std::size_t q1) {
    QuadLayout q;
    q.q0 = q0;
    q.q1 = q1;
    q.lo = std::min(q0, q1);
    q.hi = std::max(q0, q1);
    q.low_mask = (std::uint64_t(1) << q.lo) - 1;
    q.mid_mask = (std::uint64_t(1) << (q.hi - 1)) - 1;
    q.m0 = std::uint64_t(1) << q0;
    q.m1 = std::uint64_t(1) << q1;
    return q;
}

// Quadruples first .. first + count - 1 (count even) of the layout q in a;
// a quadruple with base b runs when b + index_offset has every bit of cmask.
template <class Op>
TAVRO3_AVX2_FMA void quad_run(const Op& op, cd* a, std::uint64_t first, std::uint64_t count,
                              const QuadLayout& q, std::uint64_t cmask,
                              std::uint64_t index_offset) {
    __m256d x[4];
    if (q.lo != 0) {
        const std::uint64_t off[4] = {0, q.m0, q.m1, q.m0 + q.m1};
        for (std::uint64_t i = first; i < first + count; i += 2) {
            const std::uint64_t b = q.base_of(i);
            if (((b + index_offset) & cmask) != cmask) continue;
            for (int c = 0; c < 4; ++c) x[c] = load(a + b + off[c]);
            op(x);
            for (int c = 0; c < 4; ++c) store(a + b + off[c], x[c]);
        }
        return;
    }
    // Qubit 0 is a target: a vector at b + h * 2^hi holds the members with
    // bit hi = h and bit 0 = 0, 1; c_of[l][h] is the member number.
    const std::uint64_t hbit = std::uint64_t(1) << q.hi;
    const bool q0_low = q.q0 == 0;
    const int c_of[2][2] = {{0, q0_low ? 2 : 1}, {q0_low ? 1 : 2, 3}};
    for (std::uint64_t i = first; i < first + count; i += 2) {
        const std::uint64_t b = q.base_of(i);
        if (((b + index_offset) & cmask) != cmask) continue;
        const std::uint64_t b2 = q.base_of(i + 1);
        for (int h = 0; h < 2; ++h) {
            const __m256d v = load(a + b + h * hbit), w = load(a + b2 + h * hbit);
            x[c_of[0][h]] = _mm256_permute2f128_pd(v, w, 0x20);
            x[c_of[1][h]] = _mm256_permute2f128_pd(v, w, 0x31);
        }
        op(x);
        for (int h = 0; h < 2; ++h) {
            store(a + b + h * hbit, _mm256_permute2f128_pd(x[c_of[0][h]], x[c_of[1][h]], 0x20));
            store(a + b2 + h * hbit, _mm256_permute2f128_pd(x[c_of[0][h]], x[c_of[1][h]], 0x31));
        }
    }
}

template <class Op>
TAVRO3_AVX2_FMA void quad_chunk(cd* a, std::uint64_t first, std::uint64_t count,
                                const QuadLayout& q, std::uint64_t cmask, const cd* m) {
    quad_run(Op(m), a, first, count, q, cmask, 0);
}

// Far targets: the chunk of kStageChunk quadruples starting at `first` is
// staged through a buffer laid out as a small state in which the members keep
// their order (the same plan as the scalar staged loop): qubit hi becomes
// bit kStageChunkLog2 + 1; a low qubit lo keeps its place, a high one becomes
// bit kStageChunkLog2. Runs of kStageChunk amplitudes are copied in and out.
template <class Op>
TAVRO3_AVX2_FMA void staged_quad_chunk(cd* a, std::uint64_t first, const QuadLayout& q,
                                       std::uint64_t cmask, const cd* m) {
    const bool lo_inside = q.lo <= kStageChunkLog2;
    const std::size_t lo_local = lo_inside ? q.lo : kStageChunkLog2;
    const std::size_t hi_local = kStageChunkLog2 + 1;
    const QuadLayout local = q.q0 == q.lo ? layout_of(lo_local, hi_local)
                                          : layout_of(hi_local, lo_local);
    const std::uint64_t bs = q.base_of(first);
    const std::uint64_t span = lo_inside ? 2 * kStageChunk : kStageChunk;
    const std::uint64_t fixed = cmask & ~(span - 1);
    if ((bs & fixed) != fixed) return;
    // Run r: offset in the state from bs and in the buffer.
    std::uint64_t state_off[4], local_off[4];
    const std::uint64_t hi_bit = std::uint64_t(1) << q.hi, lo_bit = std::uint64_t(1) << q.lo;
    for (int h = 0; h < 2; ++h)
        for (int r = 0; r < 2; ++r) {
            state_off[2 * h + r] = h * hi_bit + r * (lo_inside ? kStageChunk : lo_bit);
            local_off[2 * h + r] = h * (kStageChunk << 1) + r * kStageChunk;
        }
    StageBuffer<cd> stage;
    cd* p = stage.data();
    for (int r = 0; r < 4; ++r)
        std::copy(a + bs + state_off[r], a + bs + state_off[r] + kStageChunk, p + local_off[r]);
    quad_run(Op(m), p, 0, kStageChunk, local, cmask, bs);
    for (int r = 0; r < 4; ++r)
        std::copy(p + local_off[r], p + local_off[r] + kStageChunk, a + bs + state_off[r]);
}

bool is_diagonal_4x4(const cd* m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (r != c && m[4 * r + c] != cd(0.0, 0.0)) return false;
    return true;
}

}  // namespace

bool avx_quad_gate(cd* a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t cmask,
                   const cd* m) {
    if (n < 3) return false;
    const QuadLayout q = layout_of(q0, q1);
    // The two quadruples of a step differ in the lowest qubit that is not a target.
    std::size_t step_qubit = 0;
    while (step_qubit == q.lo || step_qubit == q.hi) ++step_qubit;
    if (cmask & (std::uint64_t(1) << step_qubit)) return false;

    const std::uint64_t quads = std::uint64_t(1) << (n - 2);
    const std::uint64_t chunk = std::min<std::uint64_t>(kStageChunk, quads);
    const std::uint64_t chunks = quads / chunk;
    const bool diagonal = is_diagonal_4x4(m);
    if (q.hi >= far_target_log2()) {
        // Diagonal kernels touch each member in place; only the general one is staged.
        const auto run = diagonal ? &staged_quad_chunk<DiagonalOp> : &staged_quad_chunk<GeneralOp>;
#pragma omp parallel for num_threads(loop_threads(quads)) schedule(static)
        for (std::uint64_t c = 0; c < chunks; ++c) run(a, c * chunk, q, cmask, m);
        return true;
    }
    const auto run = diagonal ? &quad_chunk<DiagonalOp> : &quad_chunk<GeneralOp>;
#pragma omp parallel for num_threads(loop_threads(quads)) schedule(static)
    for (std::uint64_t c = 0; c < chunks; ++c) run(a, c * chunk, chunk, q, cmask, m);
    return true;
}

#else  // not x86: the scalar kernels run

bool avx_quad_gate(cd*, std::size_t, std::size_t, std::size_t, std::uint64_t, const cd*) {
    return false;
}

#endif

}  // namespace Tavro3::kernels
