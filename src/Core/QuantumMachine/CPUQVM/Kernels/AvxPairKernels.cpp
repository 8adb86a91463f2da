// Vectorised one-qubit kernels. A step takes two pairs: x0 holds their
// members with the target bit clear, x1 those with it set (two amplitudes per
// vector, real and imaginary parts interleaved). Only the functions marked
// TAVRO3_AVX2_FMA carry AVX instructions; the OpenMP loop runs over chunks of
// pairs and calls one such function per chunk.
//
// The 2x2 operations themselves are in AvxPairOps.h.
#include "Core/QuantumMachine/CPUQVM/Kernels/AvxGateKernels.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/AvxPairOps.h"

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

using namespace avx;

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
