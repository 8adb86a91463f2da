#pragma once
// The state-vector passes of the adjoint differentiator's backward sweep:
// overlaps read off two state vectors by index arithmetic, and gates undone on
// both states in one pass. Internal to the differentiator.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumMachine/LargeBlocks.h"
#include "Variational/DerivativeTerm.h"

namespace Tavro3 {
namespace adjoint_kernels {

using Amplitudes = LargeVector<std::complex<double>>;

// Re <a|b>.
double real_inner(const Amplitudes& a, const Amplitudes& b);

// sum_k Re(c_k <lambda|P_k phi>) over the significant terms; the thread's
// cancellation check is asked before each term's pass.
double derivative_overlap(const std::vector<PauliDerivativeTerm>& terms,
                          const Amplitudes& lambda, const Amplitudes& phi);

// A 2x2 complex matrix as 8 doubles: (row, column) at 2 * (2 * row + column).
struct Matrix2 {
    double m[8];
    static Matrix2 from(const Eigen::MatrixXcd& matrix);
    // (y0, y1) = M (x0, x1) for amplitudes held as (re, im) pairs.
    void apply(const double* x0, const double* x1, double* y0, double* y1) const;
};

// One pass over both states for a one-qubit rotation V on `qubit` about the
// Pauli axis `letter`, with A (`state`) and lambda standing right after V:
// returns <lambda| P A> for that Pauli matrix P, and undoes V (applies `undo` =
// V^dagger) on A and, when `carry`, on lambda.
std::complex<double> undo_rotation_with_overlap(Amplitudes& state, Amplitudes& lambda,
                                                unsigned qubit, GateType letter,
                                                const Matrix2& undo, bool carry);

// A fixed gate undone on both states in one pass: a one-qubit gate without
// controls by its 2x2 matrix, or CNOT (its own inverse).
struct BothUndo {
    enum Kind { kOneQubit, kCnot } kind;
    unsigned first = 0;   // the qubit, or the control
    unsigned second = 0;  // the target
    Matrix2 undo{};
};

// The pass for `gate` (already daggered, i.e. the undo itself), if it has one.
bool both_undo_of(const QGate& gate, std::size_t length, BothUndo& out);

// Index k (the bits below the two positions kept, the rest moved up) with zero
// bits inserted at positions lo < hi.
inline std::uint64_t insert_two_zeros(std::uint64_t k, unsigned lo, unsigned hi) {
    const std::uint64_t lo_mask = (std::uint64_t(1) << lo) - 1;
    k = ((k & ~lo_mask) << 1) | (k & lo_mask);
    const std::uint64_t hi_mask = (std::uint64_t(1) << hi) - 1;
    return ((k & ~hi_mask) << 1) | (k & hi_mask);
}

// Applies the pass to A and lambda in one parallel region.
void apply_both(const BothUndo& g, Amplitudes& state, Amplitudes& lambda);

}  // namespace adjoint_kernels
}  // namespace Tavro3
