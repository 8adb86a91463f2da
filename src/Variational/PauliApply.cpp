#include "Variational/PauliApply.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/ThreadPolicy.h"
#include "Hamiltonian/ExactSum.h"
#include "Variational/PauliTermScan.h"

namespace Tavro3 {

namespace PauliKernels {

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

namespace {

// A 64-bit mixing function (every input bit moves about half of the output
// bits), so that masks differing only in high qubits fall on different slots.
std::uint64_t mixed(std::uint64_t v) {
    v ^= v >> 30;
    v *= 0xbf58476d1ce4e5b9ULL;
    v ^= v >> 27;
    v *= 0x94d049bb133111ebULL;
    return v ^ (v >> 31);
}

// Whether two of the terms have the same masks: one look-up each in an open
// hash table of places, a few microseconds per thousand terms, so that the
// usual operator, whose texts all name different terms, needs no sort.
bool has_same_masks(const std::vector<WeightedTerm>& terms) {
    constexpr std::uint32_t kEmpty = ~std::uint32_t{0};
    if (terms.size() < 2) return false;
    if (terms.size() >= kEmpty / 4) return true;  // the sort will tell
    std::size_t slots = 4;
    while (slots < 2 * terms.size()) slots *= 2;
    std::vector<std::uint32_t> table(slots, kEmpty);
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const TermLayout& t = terms[i].layout;
        const std::uint64_t h = mixed(t.x_mask ^ mixed(t.z_mask));
        for (std::size_t at = std::size_t(h) & (slots - 1);; at = (at + 1) & (slots - 1)) {
            if (table[at] == kEmpty) {
                table[at] = static_cast<std::uint32_t>(i);
                break;
            }
            const TermLayout& o = terms[table[at]].layout;
            if (o.x_mask == t.x_mask && o.z_mask == t.z_mask) return true;
        }
    }
    return false;
}

}  // namespace

void merge_same_terms(std::vector<WeightedTerm>& terms) {
    if (!has_same_masks(terms)) return;
    // The masks with the places they stand at, sorted: texts that name one
    // term come together, the first of them at the front.
    struct Key {
        std::uint64_t x, z;
        std::size_t place;
        bool operator<(const Key& o) const {
            return x != o.x ? x < o.x : z != o.z ? z < o.z : place < o.place;
        }
    };
    std::vector<Key> keys;
    keys.reserve(terms.size());
    for (const WeightedTerm& t : terms)
        keys.push_back({t.layout.x_mask, t.layout.z_mask, keys.size()});
    std::sort(keys.begin(), keys.end());
    std::vector<bool> merged_away;
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i + 1;
        while (j < keys.size() && keys[j].x == keys[i].x && keys[j].z == keys[i].z) ++j;
        if (j - i > 1) {
            ExactSum re, im;
            for (std::size_t k = i; k < j; ++k) {
                re.add(terms[keys[k].place].weight.real());
                im.add(terms[keys[k].place].weight.imag());
            }
            const std::complex<double> sum(re.value(), im.value());
            if (std::isfinite(sum.real()) && std::isfinite(sum.imag())) {
                if (merged_away.empty()) merged_away.assign(terms.size(), false);
                terms[keys[i].place].weight = sum;
                for (std::size_t k = i + 1; k < j; ++k) merged_away[keys[k].place] = true;
            }
        }
        i = j;
    }
    if (merged_away.empty()) return;
    std::size_t kept = 0;
    for (std::size_t k = 0; k < terms.size(); ++k)
        if (!merged_away[k]) terms[kept++] = terms[k];
    terms.resize(kept);
}

double merge_scratch_bytes(std::size_t terms) {
    if (terms < 2) return 0.0;
    std::size_t slots = 4;
    while (slots < 2 * terms) slots *= 2;
    // Each list with the allocator's block header, rounded up.
    const double table = double(slots) * double(sizeof(std::uint32_t)) + 32.0;
    const double keys = double(terms) * double(3 * sizeof(std::uint64_t)) + 32.0 +
                        double(terms) / 8.0 + 32.0;
    return std::max(table, keys);
}

void merge_constants(std::vector<double>& numbers) {
    if (numbers.size() < 2) return;
    ExactSum sum;
    for (double x : numbers) sum.add(x);
    const double value = sum.value();
    if (std::isfinite(value)) numbers.assign(1, value);
}

void check_length(std::size_t size) {
    if (size != 0 && (size & (size - 1)) != 0)
        throw std::invalid_argument("Pauli operator: state length " + std::to_string(size) +
                                    " is not a power of two");
}

}  // namespace PauliKernels

using namespace PauliKernels;
using cd = std::complex<double>;
using threading::loop_threads;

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

    // An identity term always takes the policy's count; the others run
    // serially for a hint of 1 or less.
    if (t.is_identity()) {
#pragma omp parallel for num_threads(loop_threads(size)) schedule(static)
        for (std::int64_t j = 0; j < n; ++j) out[j] += mul(coef, state[j]);
        return;
    }
    if (flips_outside(t, size)) return;

    cd f = factor;
    apply_y_phase(t.y_count, f);
    const std::uint64_t x = t.x_mask;
    const std::uint64_t z = t.z_mask;

    if (x == 0) {
#pragma omp parallel for num_threads(loop_threads(size, thread_hint)) schedule(static)
        for (std::int64_t j = 0; j < n; ++j)
            out[j] += mul(sign(std::uint64_t(j), z) * mul(f, state[j]), coef);
        return;
    }
    const std::int64_t pairs = n / 2;
    const std::size_t m = t.highest_flip;
#pragma omp parallel for num_threads(loop_threads(size / 2, thread_hint)) schedule(static)
    for (std::int64_t p = 0; p < pairs; ++p) {
        const std::uint64_t c = insert_zero_bit(std::uint64_t(p), m);
        const std::uint64_t d = c ^ x;
        out[c] += mul(sign(c, z) * mul(f, state[d]), coef);
        out[d] += mul(sign(d, z) * mul(f, state[c]), coef);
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

namespace {

// Amplitude visits of a grouped pass: the state's length per group.
std::size_t pass_work(std::size_t size, const std::vector<WeightedTerm>& terms) {
    const std::size_t groups = flip_groups(terms);
    return groups != 0 && size > SIZE_MAX / groups ? SIZE_MAX : size * groups;
}

// A grouped pass of at most this many visits over a state short enough for
// a serial loop takes threads as a loop over the state would.
constexpr std::size_t kSmallPassWork = threading::kSerialIterations << 5;

// The loop length by which a grouped pass asks for its threads: its visits,
// so that a large operator shares a small state; but a pass over a short
// state that stays under kSmallPassWork visits, a fraction of a millisecond
// on one core, asks as a loop over the state, and so shares the team only
// when small loops do. Otherwise it would open the one parallel region of a
// small request on a machine whose cores are not all free.
std::size_t pass_loop_length(std::size_t size, const std::vector<WeightedTerm>& terms) {
    const std::size_t work = pass_work(size, terms);
    const std::size_t serial = threading::g_serial_iterations.load(std::memory_order_relaxed);
    return size <= serial && work <= kSmallPassWork ? size : work;
}

// The operator's terms with their weights, those with X or Y outside a state
// of `size` amplitudes left out.
std::vector<WeightedTerm> weighted_terms(const PauliOperator& op, std::size_t size) {
    std::vector<WeightedTerm> terms;
    terms.reserve(op.size());
    for (const auto& entry : op.terms()) {
        const PauliTerm& term = entry.second;
        const TermLayout t = scan(term);
        if (flips_outside(t, size)) continue;  // no overlap with the held amplitudes
        cd w = term.coef();
        apply_y_phase(t.y_count, w);
        terms.push_back({t, w});
    }
    merge_same_terms(terms);
    return terms;
}

}  // namespace

void apply_pauli_operator(const cd* state, std::size_t size, const PauliOperator& op,
                          std::vector<cd>& out) {
    check_length(size);
    // Every term is scanned (and a refused one reported) before out is touched.
    const std::vector<WeightedTerm> terms = weighted_terms(op, size);
    out.resize(size);
    // The pass does about one loop over the state per group (pass_loop_length).
    apply_terms_grouped(state, size, terms, out.data(), loop_threads(pass_loop_length(size, terms)));
}

int PauliKernels::apply_pauli_operator_scaled_down(const LargeVector<cd>& state,
                                                   const PauliOperator& op, LargeVector<cd>& out) {
    check_length(state.size());
    const std::vector<WeightedTerm> terms = weighted_terms(op, state.size());
    out.assign(state.size(), cd(0.0, 0.0));
    return apply_terms_grouped(state.data(), state.size(), terms, out.data(),
                               loop_threads(pass_loop_length(state.size(), terms)), true);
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
    const std::int64_t n = static_cast<std::int64_t>(size);
    const std::uint64_t x = t.x_mask;
    const std::uint64_t z = t.z_mask;
    // Re(conj(a) * f * b), the products written out in the same order.
    const auto overlap = [f](cd a, cd b) { return mul(mul(std::conj(a), f), b).real(); };
    double sum = 0.0;

    if (x == 0) {
#pragma omp parallel for num_threads(loop_threads(size, threads)) schedule(static) reduction(+ : sum)
        for (std::int64_t j = 0; j < n; ++j)
            sum += sign(std::uint64_t(j), z) * overlap(state[j], state[j]);
    } else {
        const std::int64_t pairs = n / 2;
        const std::size_t m = t.highest_flip;
#pragma omp parallel for num_threads(loop_threads(size / 2, threads)) schedule(static) reduction(+ : sum)
        for (std::int64_t p = 0; p < pairs; ++p) {
            const std::uint64_t c = insert_zero_bit(std::uint64_t(p), m);
            const std::uint64_t d = c ^ x;
            sum += sign(c, z) * overlap(state[c], state[d]);
            sum += sign(d, z) * overlap(state[d], state[c]);
        }
    }
    return sum * term.coef().real();
}

double pauli_term_expectation(const std::vector<cd>& state, const PauliTerm& term,
                              std::size_t threads, cd factor) {
    return pauli_term_expectation(state.data(), state.size(), term, threads, factor);
}

double pauli_operator_expectation(const cd* state, std::size_t size, const PauliOperator& op,
                                  std::size_t threads) {
    check_length(size);
    // Identity terms count their coefficient whatever the state's norm, as a
    // term on its own does; terms flipping a qubit outside the state count 0.
    std::vector<double> constants;
    std::vector<WeightedTerm> terms;
    terms.reserve(op.size());
    for (const auto& entry : op.terms()) {
        const PauliTerm& term = entry.second;
        const TermLayout t = scan(term);
        if (t.is_identity()) {
            constants.push_back(term.coef().real());
            continue;
        }
        if (flips_outside(t, size)) continue;
        cd w(term.coef().real(), 0.0);
        apply_y_phase(t.y_count, w);
        terms.push_back({t, w});
    }
    merge_same_terms(terms);
    merge_constants(constants);
    return expectation_terms_grouped(state, size, terms, constants,
                                     loop_threads(pass_loop_length(size, terms), threads));
}

double pauli_operator_expectation(const std::vector<cd>& state, const PauliOperator& op,
                                  std::size_t threads) {
    return pauli_operator_expectation(state.data(), state.size(), op, threads);
}

}  // namespace Tavro3
