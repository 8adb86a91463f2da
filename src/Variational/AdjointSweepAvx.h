#pragma once
// Vectorised (AVX2/FMA) forms of the adjoint sweep's passes. They compute what
// the scalar passes of AdjointSweepKernels compute, with the sums of the
// overlap taken in another order. Call them only when cpu_has_avx2_fma() is
// true; the scalar passes remain the fallback and the yardstick of the tests.
#include <complex>

#include "Core/QuantumCircuit/GateType.h"
#include "Variational/AdjointSweepKernels.h"

namespace Tavro3 {
namespace adjoint_kernels {

// undo_rotation_with_overlap, vectorised, for states of at least 8 amplitudes
// and a lambda of the same length.
std::complex<double> undo_rotation_with_overlap_avx(Amplitudes& state, Amplitudes& lambda,
                                                    unsigned qubit, GateType letter,
                                                    const Matrix2& undo, bool carry);

// apply_both, vectorised; false, touching nothing, where it does not apply:
// fewer than 8 amplitudes, or a CNOT on qubit 0.
bool apply_both_avx(const BothUndo& g, Amplitudes& state, Amplitudes& lambda);

}  // namespace adjoint_kernels
}  // namespace Tavro3
