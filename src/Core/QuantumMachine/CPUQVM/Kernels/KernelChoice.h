#pragma once
// Which forms of the one- and two-qubit kernels run:
//   Reference: the scalar general kernels only (a gate of some structure still
//              goes through the general 2x2 or 4x4 kernel);
//   Scalar:    also the scalar kernels for matrices with structure (diagonal,
//              anti-diagonal, real, RX-like);
//   Fast:      also the vectorised (AVX2/FMA) kernels where the processor has
//              them. The simulator always runs Fast; the other two are the
//              fallback on older processors and the yardsticks of the tests and
//              of the kernel benchmark.
#include <atomic>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"

namespace Tavro3::kernels {

enum class KernelForms { Reference, Scalar, Fast };

inline std::atomic<KernelForms> g_kernel_forms{KernelForms::Fast};

inline bool use_structured_kernels() {
    return g_kernel_forms.load(std::memory_order_relaxed) != KernelForms::Reference;
}

inline bool use_vector_kernels() {
    return g_kernel_forms.load(std::memory_order_relaxed) == KernelForms::Fast &&
           cpu_has_avx2_fma();
}

namespace internal {
// For the tests and the kernel benchmark only.
inline void set_kernel_forms(KernelForms forms) {
    g_kernel_forms.store(forms, std::memory_order_relaxed);
}
}  // namespace internal

}  // namespace Tavro3::kernels
