// Pauli operators on state vectors against dense Kronecker-product operators.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <random>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "Hamiltonian/Hamiltonian.h"
#include "Hamiltonian/PauliOperator.h"
#include "Variational/PauliApply.h"
#include "support/DenseReference.h"
#include "support/SerialLimit.h"

using Tavro3::Hamiltonian;
using Tavro3::PauliLetter;
using Tavro3::PauliOperator;
using Tavro3::PauliTerm;
using cd = std::complex<double>;
using CVec = std::vector<cd>;

namespace {

PauliLetter L(int v) { return static_cast<PauliLetter>(v); }

ref::Mat letter_matrix(PauliLetter p) {
    switch (static_cast<int>(p)) {
    case 0: return ref::identity(2);
    case 1: return ref::pauli_x();
    case 2: return ref::pauli_y();
    default: return ref::pauli_z();  // any other value acts as Z
    }
}

// Dense operator of the term's letters (without its coefficient) on n qubits:
// M_{n-1} (x) ... (x) M_0, qubit 0 being the lowest index bit.
ref::Mat dense_term(const PauliTerm& term, std::size_t n) {
    ref::Mat acc = ref::identity(1);
    for (std::size_t q = n; q-- > 0;) {
        auto it = term.letters().find(q);
        acc = ref::kron(acc, it == term.letters().end() ? ref::identity(2)
                                                        : letter_matrix(it->second));
    }
    return acc;
}

std::size_t width_of(const PauliTerm& term, std::size_t n) {
    std::size_t w = n;
    for (const auto& [q, letter] : term.letters()) w = std::max(w, q + 1);
    return w;
}

// The state on n qubits padded with |0> on qubits n..w-1.
ref::Vec padded(const ref::Vec& psi, std::size_t w) {
    ref::Vec v = ref::Vec::Zero(std::size_t(1) << w);
    v.head(psi.size()) = psi;
    return v;
}

// coef * P applied to psi, restricted to the amplitudes the state holds.
ref::Vec dense_apply(const PauliTerm& term, const ref::Vec& psi, std::size_t n) {
    const std::size_t w = width_of(term, n);
    ref::Vec out = term.coef() * (dense_term(term, w) * padded(psi, w));
    return out.head(psi.size());
}

// The same as dense_apply, one letter at a time, for states too large for a
// dense operator.
ref::Vec letterwise_apply(const PauliTerm& term, const ref::Vec& psi, std::size_t n) {
    const std::size_t w = width_of(term, n);
    ref::Vec v = padded(psi, w);
    for (const auto& [q, letter] : term.letters())
        v = ref::apply_on_qubits(w, {q}, letter_matrix(letter), v);
    return (term.coef() * v).head(psi.size());
}

double dense_expectation(const PauliTerm& term, const ref::Vec& psi, std::size_t n) {
    const std::size_t w = width_of(term, n);
    const ref::Vec v = padded(psi, w);
    return term.coef().real() * v.dot(dense_term(term, w) * v).real();
}

CVec to_std(const ref::Vec& v) { return CVec(v.data(), v.data() + v.size()); }

double max_diff(const CVec& a, const ref::Vec& b) {
    EXPECT_EQ(a.size(), std::size_t(b.size()));
    double m = 0;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

// A random term on qubits 0..max_qubit with letters I, X, Y, Z, 7 and -1.
PauliTerm random_term(std::mt19937_64& rng, std::size_t max_qubit) {
    std::uniform_int_distribution<int> letter(0, 5);
    std::uniform_int_distribution<std::size_t> count(0, 4);
    std::uniform_int_distribution<std::size_t> qubit(0, max_qubit);
    std::normal_distribution<double> g;
    const int values[] = {0, 1, 2, 3, 7, -1};
    PauliTerm::Letters letters;
    for (std::size_t k = count(rng); k > 0; --k) letters[qubit(rng)] = L(values[letter(rng)]);
    return PauliTerm(letters, cd(g(rng), g(rng)));
}

}  // namespace

TEST(PauliApply, SingleLettersOnBasisStates) {
    const CVec zero = {1, 0}, one = {0, 1};
    struct Case {
        int letter;
        CVec in, expected;
    };
    const std::vector<Case> cases = {
        {2, zero, {0, cd(0, 1)}}, {2, one, {cd(0, -1), 0}},  // Y
        {1, zero, one},           {1, one, zero},            // X
        {3, zero, zero},          {3, one, {0, -1}},         // Z
        {9, one, {0, -1}},                                   // above 3: Z
    };
    for (const auto& c : cases) {
        PauliOperator op;
        op.add_term(PauliTerm({{0, L(c.letter)}}, 1.0));
        CVec out;
        Tavro3::apply_pauli_operator(c.in, op, out);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], c.expected[0]) << c.letter;
        EXPECT_EQ(out[1], c.expected[1]) << c.letter;
    }
}

TEST(PauliApply, BellStateCorrelations) {
    const double r = 1 / std::sqrt(2.0);
    const CVec bell = {r, 0, 0, r};
    const std::vector<std::pair<std::string, double>> cases = {
        {"X0 X1", 1.0}, {"Z0Z1", 1.0}, {"Y0 Y1", -1.0}, {"X0", 0.0}, {"", 1.0}};
    for (const auto& [text, expected] : cases)
        for (std::size_t threads : {1u, 3u})
            EXPECT_NEAR(Tavro3::pauli_term_expectation(bell, PauliTerm::from_string(text, 1.0),
                                                       threads),
                        expected, 1e-14)
                << text;
}

TEST(PauliApply, IdentityAndEmptyOperators) {
    const CVec psi = {cd(1, 2), cd(3, -1), 0, cd(0.5, 0)};  // not normalised
    CVec out;
    Tavro3::apply_pauli_operator(psi, PauliOperator(), out);
    EXPECT_EQ(out, CVec(4, 0.0));

    const cd c(0.5, -2.0);
    PauliOperator op;
    op.add_term(PauliTerm({}, c));
    out.clear();
    Tavro3::apply_pauli_operator(psi, op, out);
    for (std::size_t i = 0; i < psi.size(); ++i) EXPECT_EQ(out[i], c * psi[i]);
    EXPECT_EQ(Tavro3::pauli_term_expectation(psi, PauliTerm({}, c), 4), 0.5);
    // In a whole operator too, an identity term counts Re(coef) whatever the
    // state's norm: 0.5 + <psi|Z_1|psi> = 0.5 + (5 + 10) - (0 + 0.25).
    op.add_term(PauliTerm({{1, PauliLetter::Z}}, 1.0));
    EXPECT_DOUBLE_EQ(Tavro3::pauli_operator_expectation(psi, op, 1), 0.5 + 15.0 - 0.25);
    EXPECT_EQ(Tavro3::pauli_operator_expectation(psi, PauliOperator(), 1), 0.0);
}

TEST(PauliApply, ExistingOutputIsAddedToOrTruncated) {
    const CVec psi = {0.6, cd(0, 0.8)};
    PauliOperator op;
    op.add_term(PauliTerm({{0, PauliLetter::X}}, 2.0));

    CVec out = {1.0, 1.0};
    Tavro3::apply_pauli_operator(psi, op, out);
    EXPECT_EQ(out, (CVec{1.0 + 2.0 * psi[1], 1.0 + 2.0 * psi[0]}));

    CVec longer = {1.0, 1.0, 5.0, 5.0};
    Tavro3::apply_pauli_operator(psi, op, longer);
    EXPECT_EQ(longer, (CVec{1.0 + 2.0 * psi[1], 1.0 + 2.0 * psi[0]}));
}

TEST(PauliApply, YPhaseIsExact) {
    const cd f(3, -5);
    const cd expected[] = {f, cd(-5, -3), cd(-3, 5), cd(5, 3)};
    for (std::size_t k = 0; k < 8; ++k) {
        cd v = f;
        Tavro3::apply_y_phase(k, v);
        EXPECT_EQ(v, expected[k % 4]) << k;
    }
}

// Random operators on random states, small enough for full dense operators,
// with letters on qubits the state does not hold (taken to be |0>).
TEST(PauliApply, RandomOperatorsMatchDenseReference) {
    std::mt19937_64 rng(77);
    for (std::size_t n : {1u, 2u, 4u}) {
        for (int trial = 0; trial < 25; ++trial) {
            const ref::Vec psi = ref::random_state(n, 1000 * n + trial);
            PauliOperator op;
            ref::Vec expected = ref::Vec::Zero(psi.size());
            for (int t = 0; t < 4; ++t) {
                const PauliTerm term = random_term(rng, n + 1);
                op.add_term(term);
                expected += dense_apply(term, psi, n);
                for (std::size_t threads : {1u, 2u})
                    EXPECT_NEAR(Tavro3::pauli_term_expectation(to_std(psi), term, threads),
                                dense_expectation(term, psi, n), 1e-12);
            }
            CVec out;
            Tavro3::apply_pauli_operator(to_std(psi), op, out);
            EXPECT_LT(max_diff(out, expected), 1e-12) << "n=" << n << " trial " << trial;
            double value = 0;
            for (const auto& [key, term] : op.terms()) value += dense_expectation(term, psi, n);
            for (std::size_t threads : {1u, 2u})
                EXPECT_NEAR(Tavro3::pauli_operator_expectation(to_std(psi), op, threads), value,
                            1e-12);
        }
    }
}

// With the serial limit lowered to 512, a state of 1024 amplitudes runs the
// parallel loops.
TEST(PauliApply, LargeStateMatchesDenseReference) {
    const test_support::SerialLimit limit;
    const std::size_t n = 10;
    std::mt19937_64 rng(5);
    const ref::Vec psi = ref::random_state(n, 42);
    const CVec state = to_std(psi);
    PauliOperator op;
    ref::Vec expected = ref::Vec::Zero(psi.size());
    for (int t = 0; t < 5; ++t) {
        PauliTerm term = random_term(rng, n - 1);
        if (t == 0) term = PauliTerm({}, cd(0.3, 0.1));
        if (t == 1) term = PauliTerm({{1, PauliLetter::Z}, {9, L(5)}}, cd(-0.7, 0.2));
        if (t == 2) term = PauliTerm({{9, PauliLetter::Y}, {3, PauliLetter::X}}, cd(0.4, 1.1));
        op.add_term(term);
        expected += dense_apply(term, psi, n);
        for (std::size_t threads : {1u, 4u})
            EXPECT_NEAR(Tavro3::pauli_term_expectation(state, term, threads),
                        dense_expectation(term, psi, n), 1e-12);
    }
    CVec out;
    Tavro3::apply_pauli_operator(state, op, out);
    EXPECT_LT(max_diff(out, expected), 1e-12);

    // The term alone, serially (hint 1) and in parallel (hint 4).
    for (std::size_t hint : {1u, 4u}) {
        const PauliTerm term({{2, PauliLetter::Y}, {7, PauliLetter::Z}}, cd(0.5, -0.5));
        CVec single(state.size(), 0.0);
        Tavro3::apply_pauli_term(state, term, single, hint);
        EXPECT_LT(max_diff(single, dense_apply(term, psi, n)), 1e-12);
    }
}

namespace {

// Terms sharing an X mask (with Z masks above, below and across tile
// boundaries), many diagonal terms, identity terms, X and Y above and below
// the boundaries, letters above 3 and letters on qubits the state does not
// hold, on a state of n qubits, against the letter-by-letter reference and
// against the terms applied one by one, with teams of 1, 2 and 8 threads.
void many_terms_match_reference(std::size_t n) {
    SCOPED_TRACE(n);
    const ref::Vec psi = ref::random_state(n, 2024);
    const CVec state = to_std(psi);
    const std::vector<std::pair<PauliTerm::Letters, cd>> fixed = {
        {{}, cd(0.3, -0.2)},
        {{{4, PauliLetter::I}}, cd(-0.1, 0.0)},  // all I: an identity term too
        {{{0, PauliLetter::Z}, {1, PauliLetter::Z}}, cd(0.7, 0.1)},
        {{{3, L(7)}}, cd(-0.4, 0.0)},
        {{{2, PauliLetter::Z}, {9, PauliLetter::Z}}, cd(0.2, 0.3)},
        {{{10, PauliLetter::Z}, {12, PauliLetter::Z}}, cd(0.9, 0.0)},
        {{{11, L(-1)}}, cd(0.5, -0.5)},
        {{{9, PauliLetter::Z}, {10, PauliLetter::Z}}, cd(-0.6, 0.0)},
        {{{0, PauliLetter::Z}, {12, PauliLetter::Z}, {15, PauliLetter::Z}}, cd(0.25, 0.0)},
        // X mask {1, 11}: Z parts none, across, below (two: a table), above.
        {{{1, PauliLetter::X}, {11, PauliLetter::X}}, cd(0.8, 0.0)},
        {{{1, PauliLetter::Y}, {11, PauliLetter::Y}}, cd(-0.3, 0.4)},
        {{{1, PauliLetter::X}, {3, PauliLetter::Z}, {5, PauliLetter::Z}, {11, PauliLetter::X}},
         cd(0.15, 0.0)},
        {{{1, PauliLetter::Y}, {2, L(4)}, {11, PauliLetter::X}}, cd(0.0, 0.9)},
        {{{1, PauliLetter::X}, {11, PauliLetter::Y}, {12, PauliLetter::Z}}, cd(-0.45, 0.1)},
        {{{12, PauliLetter::X}}, cd(0.5, 0.0)},
        {{{10, PauliLetter::Y}, {0, PauliLetter::Z}}, cd(0.35, 0.0)},
        {{{0, PauliLetter::X}}, cd(0.5, 0.0)},
        {{{2, PauliLetter::Y}, {6, PauliLetter::Y}, {8, PauliLetter::Y}}, cd(0.1, 0.2)},
        {{{13, PauliLetter::X}, {0, PauliLetter::Z}}, cd(5.0, 0.0)},   // X outside: nothing
        {{{14, PauliLetter::Z}, {5, PauliLetter::X}}, cd(0.65, 0.0)},  // Z outside: +1
    };
    std::mt19937_64 rng(99);
    PauliOperator op;
    ref::Vec expected = ref::Vec::Zero(psi.size());
    CVec term_by_term(state.size(), 0.0);
    double value = 0;  // Re(coef) Re<psi|P|psi> summed
    const auto add = [&](const PauliTerm& term) {
        op.add_term(term);
        expected += letterwise_apply(term, psi, n);
        value += term.coef().real() *
                 psi.dot(letterwise_apply(PauliTerm(term.letters(), 1.0), psi, n)).real();
        Tavro3::apply_pauli_term(state, term, term_by_term, 1);
    };
    for (const auto& [letters, coef] : fixed) add(PauliTerm(letters, coef));
    for (int t = 0; t < 30; ++t) add(random_term(rng, n + 1));
    ASSERT_LT(max_diff(term_by_term, expected), 1e-12);

    const int saved = omp_get_max_threads();
    for (int max_threads : {1, 2, 8}) {
        omp_set_num_threads(max_threads);
        CVec out;
        Tavro3::apply_pauli_operator(state, op, out);
        EXPECT_LT(max_diff(out, expected), 1e-12) << max_threads;
        // An output of the right length is added to.
        CVec twice = out;
        Tavro3::apply_pauli_operator(state, op, twice);
        EXPECT_LT(max_diff(twice, 2.0 * expected), 1e-12) << max_threads;
        EXPECT_NEAR(Tavro3::pauli_operator_expectation(state, op, std::size_t(max_threads)),
                    value, 1e-12)
            << max_threads;
    }
    omp_set_num_threads(saved);
}

}  // namespace

// 13 qubits make eight tiles of 1024 amplitudes, 10 qubits one tile and 7
// qubits less than one; the serial limit is lowered so that the passes of
// the small states take the team too.
TEST(PauliApply, ManyTermsOnLargeStatesMatchReference) {
    const test_support::SerialLimit limit;
    for (std::size_t n : {13u, 10u, 7u}) many_terms_match_reference(n);
}

TEST(PauliApply, RefusedInputs) {
    const CVec psi = {1, 0, 0, 0};
    CVec out;
    PauliOperator far;
    far.add_term(PauliTerm({{0, PauliLetter::X}}, 1.0));
    far.add_term(PauliTerm({{64, PauliLetter::Z}}, 1.0));
    EXPECT_THROW(Tavro3::apply_pauli_operator(psi, far, out), std::invalid_argument);
    // The refusal comes before anything is added.
    EXPECT_TRUE(out.empty());
    EXPECT_THROW(Tavro3::pauli_term_expectation(psi, far.terms().rbegin()->second, 1),
                 std::invalid_argument);

    const CVec three = {1, 0, 0};
    PauliOperator x;
    x.add_term(PauliTerm({{0, PauliLetter::X}}, 1.0));
    EXPECT_THROW(Tavro3::apply_pauli_operator(three, x, out), std::invalid_argument);
}

TEST(PauliOperatorBuild, FromTextWithCoefficients) {
    const Hamiltonian h({{"X0 Z1", 1.0}, {"Y3", cd(0, 2)}, {"", -0.5}, {"I2", 0.25}});
    const auto& terms = h.pauli_operator().terms();
    ASSERT_EQ(terms.size(), 4u);
    std::vector<PauliTerm> list;
    for (const auto& [key, term] : terms) list.push_back(term);
    // Map order of the texts: "", "I2", "X0 Z1", "Y3".
    EXPECT_TRUE(list[0].letters().empty());
    EXPECT_EQ(list[0].coef(), -0.5);
    EXPECT_EQ(list[1].letters(), (PauliTerm::Letters{{2, PauliLetter::I}}));
    EXPECT_EQ(list[2].letters(), (PauliTerm::Letters{{0, PauliLetter::X}, {1, PauliLetter::Z}}));
    EXPECT_EQ(list[3].coef(), cd(0, 2));
    EXPECT_EQ(PauliTerm::from_string("X0Y12 Z3", 1.0).letters(),
              (PauliTerm::Letters{{0, PauliLetter::X}, {3, PauliLetter::Z},
                                  {12, PauliLetter::Y}}));

    for (const char* bad : {"X", "A0", "X0 X0", "0X", "X-1", "X99999999999999999999999"})
        EXPECT_THROW(PauliTerm::from_string(bad, 1.0), std::invalid_argument) << bad;
}

TEST(PauliApply, IdentityTermWithOneThreadAboveTheSerialLimit) {
    const test_support::SerialLimit limit;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    PauliOperator op;
    op.add_term(PauliTerm({}, 2.0));
    const CVec psi(1024, 0.5);
    CVec out;
    Tavro3::apply_pauli_operator(psi, op, out);
    EXPECT_EQ(out, CVec(1024, 1.0));
    omp_set_num_threads(saved);
}
