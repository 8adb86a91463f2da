#pragma once
// Vectorised (AVX2/FMA) one- and two-qubit kernels on double amplitudes. One
// 256-bit vector holds two amplitudes; every step works on two pairs or two
// quadruples at once: for a target above qubit 0 the members of two adjacent
// pairs are contiguous, for target 0 (and a two-qubit gate on qubit 0) two
// vectors are regrouped by 128-bit lane moves, so no target needs scalar tails.
//
// The entry points return false, touching nothing, where the vector loop does
// not apply: fewer than two pairs or quadruples, or a control on the qubit
// that tells the two pairs (quadruples) of a step apart; the caller then runs
// its scalar kernel. Call them only when cpu_has_avx2_fma() is true.
#include <complex>
#include <cstddef>
#include <cstdint>

namespace Tavro3::kernels {

// What a one-qubit matrix m (row-major, already daggered) is used as.
enum class PairForm {
    General,       // any m
    Diagonal,      // m[1] = m[2] = 0
    AntiDiagonal,  // m[0] = m[3] = 0
    Real,          // every entry real
    RxLike,        // m[0] = m[3] real, m[1] = m[2] imaginary
    X,             // Pauli X (m unused)
    Y,             // Pauli Y (m unused)
    H,             // Hadamard (m unused)
};

// The cheapest form the entries of a general 2x2 matrix allow.
PairForm classify_2x2(const std::complex<double>* m);

// The one-qubit gate of form `form` on target t of an n-qubit state, for
// pairs whose lower index has every bit of cmask.
bool avx_pair_gate(std::complex<double>* a, std::size_t n, std::size_t t, std::uint64_t cmask,
                   PairForm form, const std::complex<double>* m);

// The general 4x4 matrix m (row-major, already daggered; q0 is the low bit of
// the row number) on qubits q0, q1, for quadruples whose base has every bit of
// cmask. A diagonal m takes a lighter loop. Targets at or above
// far_target_log2() are staged as the scalar loops stage them.
bool avx_quad_gate(std::complex<double>* a, std::size_t n, std::size_t q0, std::size_t q1,
                   std::uint64_t cmask, const std::complex<double>* m);

}  // namespace Tavro3::kernels
