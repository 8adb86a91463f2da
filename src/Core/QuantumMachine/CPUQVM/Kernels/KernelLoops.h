#pragma once
// Loop skeletons shared by the one- and two-qubit kernels: one OpenMP
// parallel-for over the amplitude pairs or quadruples, serial at 512 iterations
// or fewer, the OpenMP maximum above, static schedule.
#include <omp.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Tavro3::kernels {

// Loops of at most this many iterations run on the calling thread.
constexpr std::size_t kSerialIterations = 512;

inline int loop_threads(std::size_t iterations) {
    return iterations > kSerialIterations ? omp_get_max_threads() : 1;
}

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

// f(i0, i1) for every pair of indices that differ only in bit t (i0 has it
// clear); with kControlled only for pairs whose i0 has every bit of `cmask`.
template <bool kControlled, typename F>
inline void for_each_pair(std::size_t n, std::size_t t, std::uint64_t cmask, F&& f) {
    const std::uint64_t pairs = std::uint64_t(1) << (n - 1);
    const std::uint64_t low = (std::uint64_t(1) << t) - 1;
    const std::uint64_t bit = std::uint64_t(1) << t;
#pragma omp parallel for num_threads(loop_threads(pairs)) schedule(static)
    for (std::uint64_t i = 0; i < pairs; ++i) {
        const std::uint64_t i0 = ((i & ~low) << 1) | (i & low);
        if (kControlled && (i0 & cmask) != cmask) continue;
        f(i0, i0 | bit);
    }
}

// f(b, m0, m1) for every quadruple: b has bits q0 and q1 clear, m0 = 2^q0,
// m1 = 2^q1; the members are b, b + m0, b + m1, b + m0 + m1.
template <bool kControlled, typename F>
inline void for_each_quad(std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t cmask,
                          F&& f) {
    const std::uint64_t quads = std::uint64_t(1) << (n - 2);
    const std::size_t lo = q0 < q1 ? q0 : q1;
    const std::size_t hi = q0 < q1 ? q1 : q0;
    const std::uint64_t low_mask = (std::uint64_t(1) << lo) - 1;
    const std::uint64_t mid_mask = (std::uint64_t(1) << (hi - 1)) - 1;
    const std::uint64_t m0 = std::uint64_t(1) << q0;
    const std::uint64_t m1 = std::uint64_t(1) << q1;
#pragma omp parallel for num_threads(loop_threads(quads)) schedule(static)
    for (std::uint64_t i = 0; i < quads; ++i) {
        const std::uint64_t b = (i & low_mask) | ((i & mid_mask & ~low_mask) << 1) |
                                ((i & ~mid_mask) << 2);
        if (kControlled && (b & cmask) != cmask) continue;
        f(b, m0, m1);
    }
}

}  // namespace Tavro3::kernels
