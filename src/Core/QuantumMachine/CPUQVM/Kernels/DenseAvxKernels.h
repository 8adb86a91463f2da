#pragma once
// Vectorised (AVX2/FMA) dense kernels for exactly K = 3, 4 or 5 targets without
// controls. Only call them when cpu_has_avx2_fma() is true: the kernels are
// compiled for AVX2/FMA by per-function target attributes, the rest of the
// program is not.
//
// Member r of every group receives the sum over c of M[r][c] times member c,
// member bits standing for the targets in ascending order; M is row-major and
// already the matrix to apply (conjugate-transposed by the caller for dagger).
#include <complex>
#include <cstddef>
#include <vector>

#include "Core/QuantumMachine/LargeBlocks.h"

// Per-function target attribute of the vectorised code, x86 only.
#if defined(__x86_64__) || defined(__i386__)
#define TAVRO3_AVX2_FMA __attribute__((target("avx2,fma")))
#else
#define TAVRO3_AVX2_FMA
#endif

namespace Tavro3 {

// Sorts `targets` ascending and applies M to the state of n qubits.
template <std::size_t K>
void apply_dense_gate_avx(LargeVector<std::complex<double>>& amplitudes,
                          std::vector<std::size_t>& targets,
                          const std::vector<std::complex<double>>& matrix, std::size_t n);

// One batch of 1, 2 or 4 groups; `base` is the base index of the batch's first
// group and `targets` is sorted ascending.
//   x1: targets include qubits 0 and 1;
//   x2: exactly one of qubits 0 and 1 is a target (groups base and base + 2^p,
//       p the non-target one of qubits 0 and 1);
//   x4: neither is a target (groups base .. base + 3).
template <std::size_t K>
TAVRO3_AVX2_FMA void avx_dense_kernel_x1(const std::complex<double>* matrix, const std::vector<std::size_t>& targets,
                         std::size_t base, std::complex<double>* amplitudes);
template <std::size_t K>
TAVRO3_AVX2_FMA void avx_dense_kernel_x2(const std::complex<double>* matrix, const std::vector<std::size_t>& targets,
                         std::size_t base, std::complex<double>* amplitudes);
template <std::size_t K>
TAVRO3_AVX2_FMA void avx_dense_kernel_x4(const std::complex<double>* matrix, const std::vector<std::size_t>& targets,
                         std::size_t base, std::complex<double>* amplitudes);

}  // namespace Tavro3
