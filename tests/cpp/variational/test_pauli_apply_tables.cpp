// Operators whose groups do not all fit the pass's offset tables, and groups
// with more per-index terms than a thread signs at once: the grouped pass
// still gives the sums of the terms applied one by one, and those of an
// independent dense reference.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include <omp.h>

#include "Hamiltonian/PauliOperator.h"
#include "Variational/PauliApply.h"
#include "support/DenseReference.h"
#include "support/SerialLimit.h"

using namespace Tavro3;
using cd = std::complex<double>;

namespace {

constexpr std::size_t kQubits = 11;  // two tiles of 1024 amplitudes

PauliTerm term_of(std::uint64_t x, std::uint64_t z, cd coef) {
    PauliTerm::Letters letters;
    for (std::size_t q = 0; q < 64; ++q) {
        const bool xb = (x >> q) & 1, zb = (z >> q) & 1;
        if (xb || zb) letters[q] = xb && zb ? PauliLetter::Y : (xb ? PauliLetter::X : PauliLetter::Z);
    }
    return PauliTerm(letters, coef);
}

// 900 X masks with two or three terms whose Z letters lie below the tile
// (more such groups than the tables of one batch may hold), and a diagonal
// group of two below-tile terms and 400 terms with Z letters below and above
// the tile; the coefficients' parts lie within +-scale.
PauliOperator crowded_operator(std::mt19937_64& rng, double scale) {
    std::uniform_int_distribution<std::uint64_t> low_z(1, 1023);
    std::uniform_real_distribution<double> coef(-scale, scale);
    PauliOperator op;
    for (std::uint64_t x = 1; x <= 900; ++x) {
        const std::size_t members = x % 7 == 0 ? 3 : 2;
        for (std::size_t m = 0; m < members; ++m)
            op.add_term(term_of(x, low_z(rng), {coef(rng), coef(rng)}));
    }
    op.add_term(term_of(0, 0x3, {0.7 * scale, 0.0}));
    op.add_term(term_of(0, 0x5, {-0.4 * scale, 0.2 * scale}));
    for (std::uint64_t k = 1; k <= 400; ++k)
        op.add_term(term_of(0, k | (std::uint64_t{1} << 10), {coef(rng), coef(rng)}));
    return op;
}

}  // namespace

// Ordinary coefficients take the tables batch by batch; coefficients whose
// magnitudes add up to more than an eighth of the largest double take one
// batch, as many tables as the budget holds and the other groups per index.
class PauliApplyTables : public ::testing::TestWithParam<double> {};

TEST_P(PauliApplyTables, CrowdedOperatorsGiveThePerTermSums) {
    const test_support::SerialLimit parallel_at_this_size;
    const double scale = GetParam();
    std::mt19937_64 rng(77);
    const PauliOperator op = crowded_operator(rng, scale);
    std::normal_distribution<double> g;
    std::vector<cd> psi(std::size_t{1} << kQubits);
    for (cd& a : psi) a = {g(rng), g(rng)};

    std::vector<cd> expected(psi.size());
    double expected_value = 0.0;
    for (const auto& [key, term] : op.terms()) {
        apply_pauli_term(psi, term, expected, 1);
        expected_value += pauli_term_expectation(psi, term, 1);
    }
    const int saved = omp_get_max_threads();
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        std::vector<cd> got;
        apply_pauli_operator(psi, op, got);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t j = 0; j < got.size(); ++j)
            ASSERT_LT(std::abs(got[j] - expected[j]), 1e-10 * (scale + std::abs(expected[j]))) << j;
        EXPECT_NEAR(pauli_operator_expectation(psi, op, std::size_t(threads)), expected_value,
                    1e-10 * (scale + std::abs(expected_value)));
    }
    omp_set_num_threads(saved);
}

INSTANTIATE_TEST_SUITE_P(Scales, PauliApplyTables, ::testing::Values(1.0, 2e304));

namespace {

ref::Mat letter_matrix(PauliLetter letter) {
    if (is_pauli_x(letter)) return ref::pauli_x();
    if (is_pauli_y(letter)) return ref::pauli_y();
    return ref::pauli_z();
}

// The terms applied one by one, letter by letter, on the dense reference.
ref::Vec reference_apply(const PauliOperator& op, std::size_t n, const ref::Vec& psi) {
    ref::Vec sum = ref::Vec::Zero(psi.size());
    for (const auto& [key, term] : op.terms()) {
        ref::Vec v = psi;
        for (const auto& [q, letter] : term.letters())
            v = ref::apply_on_qubits(n, {q}, letter_matrix(letter), v);
        sum += term.coef() * v;
    }
    return sum;
}

}  // namespace

// Groups of hundreds of per-index terms whose Z letters above the tile differ
// from term to term: every term, the first or the last of its group, takes
// its own sign at every tile. 13 qubits give eight tiles and three qubits
// above them; the X masks reach below and above the tile, and a few terms in
// each group are constant per tile or lie wholly below it.
TEST(PauliApplyTables, EveryPerIndexTermTakesItsOwnSignAboveTheTile) {
    const test_support::SerialLimit parallel_at_this_size;
    constexpr std::size_t n = 13;
    std::mt19937_64 rng(2024);
    std::uniform_int_distribution<std::uint64_t> low_z(1, 1023), high_z(1, 7);
    std::uniform_real_distribution<double> coef(-1.0, 1.0);
    PauliOperator op;
    for (const auto& [x, per_index] : {std::pair<std::uint64_t, std::size_t>{0, 300},
                                       {0x1405, 700}}) {
        for (std::size_t t = 0; t < per_index; ++t)
            op.add_term(term_of(x, low_z(rng) | (high_z(rng) << 10), {coef(rng), coef(rng)}));
        op.add_term(term_of(x, 0x1800, {coef(rng), 0.0}));
        op.add_term(term_of(x, 0x0, {coef(rng), 0.0}));
        op.add_term(term_of(x, 0x3, {coef(rng), 0.0}));
        op.add_term(term_of(x, 0x210, {0.0, coef(rng)}));
    }
    const ref::Vec psi = ref::random_state(n, 5);
    const ref::Vec want = reference_apply(op, n, psi);
    const double want_value = psi.dot(want).real();
    const std::vector<cd> state(psi.data(), psi.data() + psi.size());

    const int saved = omp_get_max_threads();
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        std::vector<cd> got;
        apply_pauli_operator(state, op, got);
        ASSERT_EQ(got.size(), state.size());
        double worst = 0.0;
        for (std::size_t j = 0; j < got.size(); ++j)
            worst = std::max(worst, std::abs(got[j] - want[Eigen::Index(j)]));
        EXPECT_LT(worst, 1e-12);
        EXPECT_NEAR(pauli_operator_expectation(state, op, std::size_t(threads)), want_value, 1e-12);
    }
    omp_set_num_threads(saved);
}
