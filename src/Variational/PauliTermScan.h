#pragma once
// What one Pauli term does to the basis indices of a state vector, and the
// index arithmetic shared by the per-term and the grouped operator kernels.
//
// A term acts on basis index j as (P psi)[j] = f' s(j) psi[j ^ x_mask], with
// s(j) = (-1)^popcount(j & z_mask) and f' = factor (-i)^y_count.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Hamiltonian/PauliOperator.h"

namespace Tavro3 {
namespace PauliKernels {

struct TermLayout {
    std::uint64_t x_mask = 0;  // qubits with X or Y
    std::uint64_t z_mask = 0;  // qubits with Y, Z or any other non-I, non-X letter
    std::size_t y_count = 0;
    std::size_t highest_flip = 0;  // largest qubit with X or Y; 0 when none

    bool is_identity() const { return x_mask == 0 && z_mask == 0; }
};

// Masks and counts of a term, its letters read in ascending qubit order.
// A letter on a qubit from 64 on throws std::invalid_argument.
TermLayout scan(const PauliTerm& term);

// Throws std::invalid_argument for a non-empty length that is not a power of two.
void check_length(std::size_t size);

// A term with X or Y on a qubit the state does not hold moves that qubit
// (taken to be |0>) to |1>: the image has no overlap with the held amplitudes.
inline bool flips_outside(const TermLayout& t, std::size_t size) {
    return t.x_mask != 0 && t.x_mask >= size;
}

// s(j): +1 for an even number of set bits in j & z, -1 for an odd number.
inline double sign(std::uint64_t j, std::uint64_t z) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_parityll(j & z) ? -1.0 : 1.0;
#else
    std::uint64_t v = j & z;
    bool odd = false;
    while (v) {
        odd = !odd;
        v &= v - 1;
    }
    return odd ? -1.0 : 1.0;
#endif
}

// Index p with a zero bit inserted at position m (m < 63).
inline std::uint64_t insert_zero_bit(std::uint64_t p, std::size_t m) {
    const std::uint64_t low = (std::uint64_t{1} << m) - 1;
    const std::uint64_t low_and_m = (std::uint64_t{1} << (m + 1)) - 1;
    return ((p << 1) & ~low_and_m) | (p & low);
}

// Complex product a * b written out, so that the inner loops carry no
// library call for the infinite/NaN recovery of the standard operator.
inline std::complex<double> mul(std::complex<double> a, std::complex<double> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// A scanned term with its weight: coefficient times (-i)^y_count (for an
// identity term, the coefficient alone).
struct WeightedTerm {
    TermLayout layout;
    std::complex<double> weight;
};

// out[j] += sum over the terms of weight * s(j) * state[j ^ x_mask], for a
// state of `size` amplitudes (a power of two); terms with X or Y outside the
// state must have been left out. Terms that share an X mask are applied
// together, and `out` is walked in tiles small enough for the first cache
// levels, each tile receiving every term before the next tile starts.
// Tiles are shared among `threads` threads (1: the calling thread alone), in
// runs of bounded work; between runs the calling thread's cancellation check
// is asked (Core/QuantumCircuit/Cancellation.h), and a stop leaves `out` with
// the runs done so far.
void apply_terms_grouped(const std::complex<double>* state, std::size_t size,
                         const std::vector<WeightedTerm>& terms, std::complex<double>* out,
                         int threads);

// Re of the sum over the terms of <state| weight * P |state>, with the same
// grouping and tiles as apply_terms_grouped: one pass over the state, no
// output vector, and the same cancellation checks between runs of tiles. The
// sum is the same whatever the number of threads.
// Terms with X or Y outside the state must have been left out.
double expectation_terms_grouped(const std::complex<double>* state, std::size_t size,
                                 const std::vector<WeightedTerm>& terms, int threads);

}  // namespace PauliKernels
}  // namespace Tavro3
