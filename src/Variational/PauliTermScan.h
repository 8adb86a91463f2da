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

#include "Core/QuantumMachine/LargeBlocks.h"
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

// Terms with the same masks (texts that name one term) act as one: `terms`
// keeps the first of them where it stands, its weight the exact sum of
// theirs rounded once (the same whatever their order), and loses the others.
// Every other term keeps its place. Where that sum is past the largest double
// (an operator built term by term, which no check of the sums refused) the
// terms stay apart, for the pass to add them scaled down as any others.
void merge_same_terms(std::vector<WeightedTerm>& terms);

// The most memory merge_same_terms() holds besides the terms, for `terms`
// terms: its hash table of places, or the sorted keys with their marks.
double merge_scratch_bytes(std::size_t terms);

// The same for numbers that all belong to one term (the identity's
// coefficients): `numbers` becomes their exact sum rounded once, unless that
// is past the largest double.
void merge_constants(std::vector<double>& numbers);

// The power of two (its exponent) that weights are divided by in a pass, so
// that no partial sum of them overflows: 0 unless the magnitudes of the
// weights' real and imaginary parts and of `constants` add up to more than
// an eighth of the largest double, and otherwise the smallest shift that
// brings them under it.
int weight_shift(const std::vector<WeightedTerm>& terms, const std::vector<double>& constants);

// The same from the sum of the magnitudes each multiplied by kMagnitudeScale,
// a scale at which no number of finite magnitudes overflows.
constexpr double kMagnitudeScale = 0x1p-64;
int weight_shift(double scaled_magnitudes);

// The number of distinct X masks among the terms: the groups a grouped pass
// walks the state with, each about one pass of work.
std::size_t flip_groups(const std::vector<WeightedTerm>& terms);

// out[j] += sum over the terms of weight * s(j) * state[j ^ x_mask], for a
// state of `size` amplitudes (a power of two); terms with X or Y outside the
// state must have been left out. Terms that share an X mask are applied
// together, and `out` is walked in tiles small enough for the first cache
// levels, each tile receiving every term before the next tile starts.
// Tiles are shared among `threads` threads (1: the calling thread alone), in
// runs of bounded work; between runs the calling thread's cancellation check
// is asked (Core/QuantumCircuit/Cancellation.h), and a stop leaves `out` with
// the runs done so far.
//
// With `scaled_down`, out[j] receives the sum divided by 2^shift and the shift
// is returned: 0 for weights whose magnitudes add up to less than an eighth of
// the largest double, and otherwise the smallest shift that brings them under
// it, so that a caller can carry H psi on when some of its amplitudes are past
// the largest double. Without, the sum itself is added and 0 returned.
int apply_terms_grouped(const std::complex<double>* state, std::size_t size,
                        const std::vector<WeightedTerm>& terms, std::complex<double>* out,
                        int threads, bool scaled_down = false);

// The sum of `constants` (counted as they are, whatever the state's norm) and
// of Re <state| weight * P |state> over the terms, with the same grouping and
// tiles as apply_terms_grouped: one pass over the state, no output vector, and
// the same cancellation checks between runs of tiles. The sum is the same
// whatever the number of threads.
// Terms with X or Y outside the state must have been left out.
//
// Both passes keep every partial sum finite for weights up to the largest
// double and a state of norm about 1: a result (or output amplitude) is
// infinite only when the exact one is past the largest double.
double expectation_terms_grouped(const std::complex<double>* state, std::size_t size,
                                 const std::vector<WeightedTerm>& terms,
                                 const std::vector<double>& constants, int threads);

// out = 2^-shift * H psi, whatever `out` held (it must not be the state),
// with the terms of apply_pauli_operator; returns the shift (see
// apply_terms_grouped): 0 for the usual operators, for which out is what
// apply_pauli_operator gives.
int apply_pauli_operator_scaled_down(const LargeVector<std::complex<double>>& state,
                                     const PauliOperator& op,
                                     LargeVector<std::complex<double>>& out);

}  // namespace PauliKernels
}  // namespace Tavro3
