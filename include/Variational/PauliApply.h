#pragma once
// Pauli operators applied to state vectors, and Pauli-term expectations.
//
// A state is 2^n complex amplitudes, bit k of the index being qubit k. Qubits
// at or above n are taken to be |0>: a Z there acts as +1, and an X or Y there
// maps the state outside the held amplitudes, so such a term contributes
// nothing. Letters on qubits from 64 on are refused with std::invalid_argument,
// as is a non-empty state whose length is not a power of two.
#include <complex>
#include <cstddef>
#include <vector>

#include "Hamiltonian/PauliOperator.h"

namespace Tavro3 {

// factor *= (-i)^(k mod 4), exactly.
void apply_y_phase(std::size_t k, std::complex<double>& factor);

// out[j] += coef * factor * (P psi)[j] for the term's operator P; `out` holds
// `size` elements. An identity term takes the library's thread policy
// (Core/QuantumMachine/ThreadPolicy.h); X/Y/Z terms run serially for a thread
// hint of 1 or less and otherwise on the policy's count capped at the hint.
void apply_pauli_term(const std::complex<double>* state, std::size_t size, const PauliTerm& term,
                      std::complex<double>* out, std::size_t thread_hint,
                      std::complex<double> factor = {1.0, 0.0});
void apply_pauli_term(const std::vector<std::complex<double>>& state, const PauliTerm& term,
                      std::vector<std::complex<double>>& out, std::size_t thread_hint,
                      std::complex<double> factor = {1.0, 0.0});

// Resizes `out` to the state's length (elements already there are kept and
// added to) and adds every term's coefficient times the term applied to the
// state. With an empty `out`, out = H psi. The result is the sum of
// apply_pauli_term over the terms up to rounding: terms that share an X mask
// are applied together in one tiled pass over the state. Every term is checked
// before `out` is touched, so a refused term leaves `out` as it was. A long
// pass stops with Cancelled when the thread's cancellation check says so
// (Core/QuantumCircuit/Cancellation.h); `out` then holds part of the sum.
void apply_pauli_operator(const std::complex<double>* state, std::size_t size,
                          const PauliOperator& op, std::vector<std::complex<double>>& out);
void apply_pauli_operator(const std::vector<std::complex<double>>& state,
                          const PauliOperator& op, std::vector<std::complex<double>>& out);

// At least the heap bytes that apply_pauli_operator and
// pauli_operator_expectation hold at once besides the state and the output,
// for an operator of `terms` terms on a state of `size` amplitudes and a pass
// on at most `threads` threads: the scanned terms, their grouping by X mask,
// the groups' offset tables (a few MiB at most) and each thread's scratch.
double pauli_pass_scratch_bytes(std::size_t terms, std::size_t size, int threads);

// Re(coef) * Re(<psi| factor * P |psi>). An identity term gives Re(coef)
// without reading the state. Fewer than 2 threads run serially; more run on
// the library's thread policy capped at `threads`.
double pauli_term_expectation(const std::complex<double>* state, std::size_t size,
                              const PauliTerm& term, std::size_t threads,
                              std::complex<double> factor = {1.0, 0.0});
double pauli_term_expectation(const std::vector<std::complex<double>>& state,
                              const PauliTerm& term, std::size_t threads,
                              std::complex<double> factor = {1.0, 0.0});

// The sum over the operator's terms of pauli_term_expectation(state, term,
// threads), up to rounding, in one grouped pass over the state (terms sharing
// an X mask together). Every term is checked before the state is read. A long
// pass stops with Cancelled as apply_pauli_operator does.
double pauli_operator_expectation(const std::complex<double>* state, std::size_t size,
                                  const PauliOperator& op, std::size_t threads);
double pauli_operator_expectation(const std::vector<std::complex<double>>& state,
                                  const PauliOperator& op, std::size_t threads);

}  // namespace Tavro3
