#pragma once
// Loop skeletons shared by the one- and two-qubit kernels: one OpenMP
// parallel-for over the amplitude pairs or quadruples, static schedule, with
// the thread count of the library's policy (Core/QuantumMachine/ThreadPolicy.h).
//
// Members far apart. When a target is a high qubit, the members of a pair or
// quadruple lie 2^t amplitudes apart, and a plain loop reads and writes them
// alternately: for strides of hundreds of megabytes this is several times
// slower than streaming through the same amount of memory in runs (the memory
// system serves such alternating accesses poorly). For targets at or above
// far_target_log2() the loops therefore stage each chunk of kStageChunk
// consecutive pairs or quadruples through a small per-thread buffer: the
// chunk's members are copied in as a few contiguous runs, the kernel works on
// the buffer, and the runs are copied back. The arithmetic is the same, so the
// results are identical to those of the plain loop.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/QuantumMachine/ThreadPolicy.h"

namespace Tavro3::kernels {

// The error of a dispatch table that has no kernel for a gate type.
[[noreturn]] inline void unknown_gate_type(int type) {
    throw std::runtime_error("Error: gate type: " + std::to_string(type));
}

// Pairs or quadruples per staged chunk (a run of 4 KiB per member).
constexpr std::size_t kStageChunkLog2 = 8;
constexpr std::uint64_t kStageChunk = std::uint64_t(1) << kStageChunkLog2;

// Targets from this qubit on (a stride of 256 MiB of amplitudes and more) are
// staged. Measured on 26 qubits, the plain loop is 2 to 5 times slower than a
// copy from this stride on, and faster than the staged one below it (the
// staging copies cost about a third of a copy). Held in a variable only so
// that the C++ tests can lower it and run the staged loops on small states.
constexpr std::size_t kFarTargetLog2 = 24;
inline std::atomic<std::size_t> g_far_target_log2{kFarTargetLog2};
inline std::size_t far_target_log2() { return g_far_target_log2.load(std::memory_order_relaxed); }

namespace internal {
// For C++ tests only. The staged loops need a chunk to fit below the highest
// target (and, for quadruples, below the bit under it), hence the floor.
inline void set_far_target_log2_for_testing(std::size_t log2) {
    g_far_target_log2.store(std::max(log2, kStageChunkLog2 + 1), std::memory_order_relaxed);
}
}  // namespace internal

// Threads of a kernel loop of `iterations` iterations; every kernel loop asks here.
inline int loop_threads(std::size_t iterations) { return threading::loop_threads(iterations); }

// A kernel that reads matrix entries refuses a matrix shorter than it reads.
inline void require_matrix_entries(std::size_t have, std::size_t need) {
    if (have < need)
        throw std::runtime_error("QStateCPU: the gate matrix holds fewer entries than the gate needs.");
}

inline std::uint64_t control_mask(const std::vector<std::size_t>& controls) {
    std::uint64_t mask = 0;
    for (std::size_t c : controls) mask |= std::uint64_t(1) << c;
    return mask;
}

// Complex product written out in real arithmetic: the library operator checks
// for infinities and NaNs in an out-of-line call, which the kernels cannot afford.
template <typename T>
inline std::complex<T> cmul(const std::complex<T>& a, const std::complex<T>& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Uninitialised per-thread buffer of one staged chunk: 4 runs of kStageChunk.
template <typename C>
struct StageBuffer {
    alignas(64) unsigned char raw[4 * kStageChunk * sizeof(C)];
    C* data() { return reinterpret_cast<C*>(raw); }
};

template <typename C>
inline void copy_run(const C* from, C* to) {
    std::copy(from, from + kStageChunk, to);
}

// Pairs. kMembers says which members the kernel reads or writes: bit 0 the
// member with the target bit clear (i0), bit 1 the one with it set (i1).
// f(p, i0, i1) works on p[i0] and p[i1]; with kControlled only for pairs whose
// i0 has every bit of `cmask`. A kernel touching one member only is never
// staged (it streams through one region).
template <bool kControlled, unsigned kMembers, typename C, typename F>
inline void for_each_pair(C* a, std::size_t n, std::size_t t, std::uint64_t cmask, F&& f) {
    const std::uint64_t pairs = std::uint64_t(1) << (n - 1);
    const std::uint64_t low = (std::uint64_t(1) << t) - 1;
    const std::uint64_t bit = std::uint64_t(1) << t;
    if (kMembers != 3u || t < far_target_log2()) {
#pragma omp parallel for num_threads(loop_threads(pairs)) schedule(static)
        for (std::uint64_t i = 0; i < pairs; ++i) {
            const std::uint64_t i0 = ((i & ~low) << 1) | (i & low);
            if (kControlled && (i0 & cmask) != cmask) continue;
            f(a, i0, i0 | bit);
        }
        return;
    }
    // Staged: a chunk of kStageChunk <= 2^t consecutive pairs is the run of i0
    // values i0s .. i0s + kStageChunk - 1 and the same run 2^t further on.
    const std::uint64_t chunks = pairs >> kStageChunkLog2;
    const std::uint64_t fixed_controls = cmask & ~(kStageChunk - 1);
#pragma omp parallel for num_threads(loop_threads(pairs)) schedule(static)
    for (std::uint64_t c = 0; c < chunks; ++c) {
        const std::uint64_t s = c << kStageChunkLog2;
        const std::uint64_t i0s = ((s & ~low) << 1) | (s & low);
        if (kControlled && (i0s & fixed_controls) != fixed_controls) continue;
        StageBuffer<C> stage;
        C* p = stage.data();
        copy_run(a + i0s, p);
        copy_run(a + (i0s | bit), p + kStageChunk);
        for (std::uint64_t j = 0; j < kStageChunk; ++j) {
            if (kControlled && ((i0s + j) & cmask) != cmask) continue;
            f(p, j, kStageChunk + j);
        }
        copy_run(p, a + i0s);
        copy_run(p + kStageChunk, a + (i0s | bit));
    }
}

// Quadruples. The members are b, b + m0, b + m1, b + m0 + m1 with b having
// bits q0 and q1 clear, m0 = 2^q0, m1 = 2^q1; kMembers has bit 0 for b, bit 1
// for b + m0, bit 2 for b + m1 and bit 3 for b + m0 + m1. f(p, b, m0, m1)
// works on those members of p. A kernel touching one member only is never staged.
template <bool kControlled, unsigned kMembers, typename C, typename F>
inline void for_each_quad(C* a, std::size_t n, std::size_t q0, std::size_t q1,
                          std::uint64_t cmask, F&& f) {
    const std::uint64_t quads = std::uint64_t(1) << (n - 2);
    const std::size_t lo = q0 < q1 ? q0 : q1;
    const std::size_t hi = q0 < q1 ? q1 : q0;
    const std::uint64_t low_mask = (std::uint64_t(1) << lo) - 1;
    const std::uint64_t mid_mask = (std::uint64_t(1) << (hi - 1)) - 1;
    const std::uint64_t m0 = std::uint64_t(1) << q0;
    const std::uint64_t m1 = std::uint64_t(1) << q1;
    auto base_of = [=](std::uint64_t i) {
        return (i & low_mask) | ((i & mid_mask & ~low_mask) << 1) | ((i & ~mid_mask) << 2);
    };
    constexpr bool kOneMember = kMembers == 1u || kMembers == 2u || kMembers == 4u || kMembers == 8u;
    if (kOneMember || hi < far_target_log2()) {
#pragma omp parallel for num_threads(loop_threads(quads)) schedule(static)
        for (std::uint64_t i = 0; i < quads; ++i) {
            const std::uint64_t b = base_of(i);
            if (kControlled && (b & cmask) != cmask) continue;
            f(a, b, m0, m1);
        }
        return;
    }
    // Staged. The buffer is a small state of 4 runs in which the chunk's
    // members keep their order: qubit hi becomes the buffer's bit
    // kStageChunkLog2 + 1; a low qubit lo keeps its place (the chunk's bases
    // then fill a run of 2 * kStageChunk with bit lo clear), a high one becomes
    // bit kStageChunkLog2 (the bases fill a run of kStageChunk).
    const bool lo_inside = lo <= kStageChunkLog2;
    const std::size_t lo_local = lo_inside ? lo : kStageChunkLog2;
    const std::uint64_t lo_bit = std::uint64_t(1) << lo;
    const std::uint64_t hi_bit = std::uint64_t(1) << hi;
    const std::uint64_t lo_local_bit = std::uint64_t(1) << lo_local;
    const std::uint64_t hi_local_bit = kStageChunk << 1;
    const std::uint64_t local_m0 = q0 == lo ? lo_local_bit : hi_local_bit;
    const std::uint64_t local_m1 = q1 == lo ? lo_local_bit : hi_local_bit;
    const std::uint64_t local_low = lo_local_bit - 1;
    // Runs of the buffer, by (bit lo, bit hi) of their members: offset in the
    // state from the chunk's first base, offset in the buffer, and whether the
    // kernel touches a member in them.
    struct Run {
        std::uint64_t state_offset, local_offset;
        bool used;
    };
    auto member_used = [&](bool lo_set, bool hi_set) {
        const bool q0_set = q0 == lo ? lo_set : hi_set;
        const bool q1_set = q1 == lo ? lo_set : hi_set;
        return ((kMembers >> (unsigned(q0_set) + 2u * unsigned(q1_set))) & 1u) != 0;
    };
    Run runs[4];
    std::size_t run_count = 0;
    if (lo_inside) {
        // One run per value of bit hi, each 2 * kStageChunk long: as two
        // consecutive runs of kStageChunk.
        for (int h = 0; h < 2; ++h) {
            const bool used = member_used(false, h) || member_used(true, h);
            for (int half = 0; half < 2; ++half)
                runs[run_count++] = {h * hi_bit + half * kStageChunk,
                                     h * hi_local_bit + half * kStageChunk, used};
        }
    } else {
        for (int h = 0; h < 2; ++h)
            for (int l = 0; l < 2; ++l)
                runs[run_count++] = {h * hi_bit + l * lo_bit, h * hi_local_bit + l * lo_local_bit,
                                     member_used(l, h)};
    }
    const std::uint64_t chunk_span = lo_inside ? 2 * kStageChunk : kStageChunk;
    const std::uint64_t fixed_controls = cmask & ~(chunk_span - 1);
    const std::uint64_t chunks = quads >> kStageChunkLog2;
#pragma omp parallel for num_threads(loop_threads(quads)) schedule(static)
    for (std::uint64_t c = 0; c < chunks; ++c) {
        const std::uint64_t bs = base_of(c << kStageChunkLog2);
        if (kControlled && (bs & fixed_controls) != fixed_controls) continue;
        StageBuffer<C> stage;
        C* p = stage.data();
        for (std::size_t r = 0; r < run_count; ++r)
            if (runs[r].used) copy_run(a + bs + runs[r].state_offset, p + runs[r].local_offset);
        for (std::uint64_t j = 0; j < kStageChunk; ++j) {
            // Base within the buffer: j with a 0 inserted at lo_local when lo
            // lies inside the run, j itself otherwise.
            const std::uint64_t bl = lo_inside ? (((j & ~local_low) << 1) | (j & local_low)) : j;
            if (kControlled && ((bs + bl) & cmask) != cmask) continue;
            f(p, bl, local_m0, local_m1);
        }
        for (std::size_t r = 0; r < run_count; ++r)
            if (runs[r].used) copy_run(p + runs[r].local_offset, a + bs + runs[r].state_offset);
    }
}

}  // namespace Tavro3::kernels
