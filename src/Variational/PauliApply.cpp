#include "Variational/PauliApply.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include <omp.h>

#include "Variational/ThreadCount.h"

namespace Tavro3 {

namespace {

using cd = std::complex<double>;

// What a term does to a basis index j: (P psi)[j] = f' s(j) psi[j ^ x_mask],
// s(j) = (-1)^popcount(j & z_mask), f' = factor (-i)^y_count.
struct TermLayout {
    std::uint64_t x_mask = 0;  // qubits with X or Y
    std::uint64_t z_mask = 0;  // qubits with Y, Z or any other non-I, non-X letter
    std::size_t y_count = 0;
    std::size_t highest_flip = 0;  // largest qubit with X or Y; 0 when none

    bool is_identity() const { return x_mask == 0 && z_mask == 0; }
};

TermLayout scan(const PauliTerm& term) {
    TermLayout t;
    for (const auto& [q, letter] : term.letters()) {
        if (q >= 64)
            throw std::invalid_argument("Pauli term: qubit index " + std::to_string(q) +
                                        " is not below 64");
        const std::uint64_t bit = std::uint64_t{1} << q;
        if (is_pauli_i(letter)) continue;
        if (is_pauli_x(letter)) {
            t.x_mask |= bit;
            t.highest_flip = std::max<std::size_t>(t.highest_flip, q);
            continue;
        }
        t.z_mask |= bit;
        if (is_pauli_y(letter)) {
            t.x_mask |= bit;
            t.highest_flip = std::max<std::size_t>(t.highest_flip, q);
            ++t.y_count;
        }
    }
    return t;
}

void check_length(std::size_t size) {
    if (size != 0 && (size & (size - 1)) != 0)
        throw std::invalid_argument("Pauli operator: state length " + std::to_string(size) +
                                    " is not a power of two");
}

// A term with X or Y on a qubit the state does not hold moves that qubit
// (taken to be |0>) to |1>: the image has no overlap with the held amplitudes.
bool flips_outside(const TermLayout& t, std::size_t size) {
    return t.x_mask != 0 && t.x_mask >= size;
}

inline double sign(std::uint64_t j, std::uint64_t z_mask) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_parityll(j & z_mask) ? -1.0 : 1.0;
#else
    std::uint64_t v = j & z_mask;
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

int as_omp_threads(std::size_t n) {
    return static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(n, 1), INT_MAX));
}

}  // namespace

void apply_y_phase(std::size_t k, cd& factor) {
    const double re = factor.real();
    const double im = factor.imag();
    switch (k % 4) {
    case 1: factor = cd(im, -re); break;
    case 2: factor = cd(-re, -im); break;
    case 3: factor = cd(-im, re); break;
    default: break;
    }
}

void apply_pauli_term(const cd* state, std::size_t size, const PauliTerm& term, cd* out,
                      std::size_t thread_hint, cd factor) {
    const TermLayout t = scan(term);
    check_length(size);
    const cd coef = term.coef();
    const std::int64_t n = static_cast<std::int64_t>(size);
    const int threads = as_omp_threads(threads_for_length(size));

    if (t.is_identity()) {
#pragma omp parallel for num_threads(threads) schedule(static)
        for (std::int64_t j = 0; j < n; ++j) out[j] += coef * state[j];
        return;
    }
    if (flips_outside(t, size)) return;

    cd f = factor;
    apply_y_phase(t.y_count, f);
    const bool parallel = thread_hint > 1;
    const std::uint64_t x = t.x_mask;
    const std::uint64_t z = t.z_mask;

    if (x == 0) {
#pragma omp parallel for num_threads(threads) schedule(static) if (parallel)
        for (std::int64_t j = 0; j < n; ++j)
            out[j] += (f * state[j] * sign(std::uint64_t(j), z)) * coef;
        return;
    }
    const std::int64_t pairs = n / 2;
    const std::size_t m = t.highest_flip;
#pragma omp parallel for num_threads(threads) schedule(static) if (parallel)
    for (std::int64_t p = 0; p < pairs; ++p) {
        const std::uint64_t c = insert_zero_bit(std::uint64_t(p), m);
        const std::uint64_t d = c ^ x;
        out[c] += (f * state[d] * sign(c, z)) * coef;
        out[d] += (f * state[c] * sign(d, z)) * coef;
    }
}

void apply_pauli_term(const std::vector<cd>& state, const PauliTerm& term, std::vector<cd>& out,
                      std::size_t thread_hint, cd factor) {
    if (out.size() != state.size())
        throw std::invalid_argument("apply_pauli_term: output and state lengths differ");
    if (&out == &state) {
        const std::vector<cd> copy(state);
        apply_pauli_term(copy.data(), copy.size(), term, out.data(), thread_hint, factor);
        return;
    }
    apply_pauli_term(state.data(), state.size(), term, out.data(), thread_hint, factor);
}

void apply_pauli_operator(const cd* state, std::size_t size, const PauliOperator& op,
                          std::vector<cd>& out) {
    check_length(size);
    out.resize(size);
    const std::size_t hint = half_max_threads();
    for (const auto& entry : op.terms())
        apply_pauli_term(state, size, entry.second, out.data(), hint, cd(1.0, 0.0));
}

void apply_pauli_operator(const std::vector<cd>& state, const PauliOperator& op,
                          std::vector<cd>& out) {
    if (&out == &state) {
        const std::vector<cd> copy(state);
        apply_pauli_operator(copy.data(), copy.size(), op, out);
        return;
    }
    apply_pauli_operator(state.data(), state.size(), op, out);
}

double pauli_term_expectation(const cd* state, std::size_t size, const PauliTerm& term,
                              std::size_t threads, cd factor) {
    const TermLayout t = scan(term);
    check_length(size);
    if (t.is_identity()) return term.coef().real();
    if (flips_outside(t, size)) return 0.0;

    cd f = factor;
    apply_y_phase(t.y_count, f);
    const bool parallel = threads >= 2;
    const int nt = as_omp_threads(threads);
    const std::int64_t n = static_cast<std::int64_t>(size);
    const std::uint64_t x = t.x_mask;
    const std::uint64_t z = t.z_mask;
    double sum = 0.0;

    if (x == 0) {
#pragma omp parallel for num_threads(nt) schedule(static) reduction(+ : sum) if (parallel)
        for (std::int64_t j = 0; j < n; ++j)
            sum += sign(std::uint64_t(j), z) * (std::conj(state[j]) * f * state[j]).real();
    } else {
        const std::int64_t pairs = n / 2;
        const std::size_t m = t.highest_flip;
#pragma omp parallel for num_threads(nt) schedule(static) reduction(+ : sum) if (parallel)
        for (std::int64_t p = 0; p < pairs; ++p) {
            const std::uint64_t c = insert_zero_bit(std::uint64_t(p), m);
            const std::uint64_t d = c ^ x;
            sum += sign(c, z) * (std::conj(state[c]) * f * state[d]).real();
            sum += sign(d, z) * (std::conj(state[d]) * f * state[c]).real();
        }
    }
    return sum * term.coef().real();
}

double pauli_term_expectation(const std::vector<cd>& state, const PauliTerm& term,
                              std::size_t threads, cd factor) {
    return pauli_term_expectation(state.data(), state.size(), term, threads, factor);
}

}  // namespace Tavro3
