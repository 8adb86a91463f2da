// Operators whose coefficients are near the largest double: the grouped pass
// adds the weights of the terms of a group at every index, and those sums
// must not overflow where the terms themselves, applied one by one, give a
// finite result. A result that is itself past the largest double is infinite.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "Hamiltonian/PauliOperator.h"
#include "Variational/PauliApply.h"
#include "support/DenseReference.h"

using Tavro3::PauliOperator;
using Tavro3::PauliTerm;
using cd = std::complex<double>;
using CVec = std::vector<cd>;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

struct Term {
    std::string text;
    double coef;
};

PauliOperator make_operator(const std::vector<Term>& terms) {
    PauliOperator op;
    for (const Term& t : terms) op.add_term(PauliTerm::from_string(t.text, t.coef));
    return op;
}

ref::Mat letter_matrix(Tavro3::PauliLetter letter) {
    if (Tavro3::is_pauli_i(letter)) return ref::identity(2);
    if (Tavro3::is_pauli_x(letter)) return ref::pauli_x();
    if (Tavro3::is_pauli_y(letter)) return ref::pauli_y();
    return ref::pauli_z();
}

// coef * P psi for one term, letter by letter.
ref::Vec term_apply(const PauliTerm& term, std::size_t n, const ref::Vec& psi) {
    ref::Vec v = psi;
    for (const auto& [q, letter] : term.letters())
        v = ref::apply_on_qubits(n, {q}, letter_matrix(letter), v);
    return term.coef() * v;
}

// The terms applied one at a time, their products in double (each finite)
// and their sum in long double, whose wider exponent holds every partial sum:
// the exact sum rounded once, infinite only when it is past the largest double.
static_assert(std::numeric_limits<long double>::max_exponent > 1024,
              "the reference needs a wider exponent than double");

CVec reference_apply(const PauliOperator& op, std::size_t n, const ref::Vec& psi) {
    std::vector<std::complex<long double>> sum(std::size_t(psi.size()));
    for (const auto& entry : op.terms()) {
        const ref::Vec v = term_apply(entry.second, n, psi);
        for (std::size_t j = 0; j < sum.size(); ++j)
            sum[j] += std::complex<long double>(v[Eigen::Index(j)]);
    }
    CVec out;
    for (const auto& s : sum) out.emplace_back(double(s.real()), double(s.imag()));
    return out;
}

double reference_expectation(const PauliOperator& op, std::size_t n, const ref::Vec& psi) {
    long double sum = 0.0L;
    for (const auto& entry : op.terms())
        sum += psi.dot(term_apply(entry.second, n, psi)).real();
    return double(sum);
}

ref::Vec basis(std::size_t n, std::size_t index) {
    ref::Vec v = ref::Vec::Zero(Eigen::Index(1) << n);
    v[Eigen::Index(index)] = 1.0;
    return v;
}

// cos(a)|i> + sin(a)|j>
ref::Vec pair_state(std::size_t n, std::size_t i, std::size_t j, double a) {
    return std::cos(a) * basis(n, i) + std::sin(a) * basis(n, j);
}

CVec to_std(const ref::Vec& v) { return CVec(v.data(), v.data() + v.size()); }

// Equal up to a tolerance; infinities equal.
void expect_close(double got, double want, double tolerance, const std::string& what) {
    if (std::isinf(want)) {
        EXPECT_EQ(got, want) << what;
        return;
    }
    EXPECT_TRUE(std::isfinite(got)) << what << ": " << got;
    EXPECT_NEAR(got, want, tolerance) << what;
}

struct Case {
    std::string label;
    std::size_t qubits;
    std::vector<Term> terms;
    ref::Vec state;
    double expected;  // worked out by hand, to check the reference; NaN: not given
};

std::vector<Case> cases() {
    const double big = 1e308, half = 5e307;
    const double a = 0.5 * std::asin(0.25);  // <X0> = sin(2a) = 0.25
    const std::vector<Term> opposite = {{"Z0", big}, {"Z1", -big}};
    const std::vector<Term> same = {{"Z0", big}, {"Z1", big}};
    return {
        // Two terms in one table over the tile.
        {"opposite |00>", 2, opposite, basis(2, 0), 0.0},
        {"opposite |11>", 2, opposite, basis(2, 3), 0.0},
        {"opposite |01>", 2, opposite, basis(2, 1), -kInf},
        {"opposite |10>", 2, opposite, basis(2, 2), kInf},
        {"huge but finite |00>", 2, {{"Z0", big}, {"Z1", half}}, basis(2, 0), 1.5e308},
        {"huge but finite |01>", 2, {{"Z0", big}, {"Z1", half}}, basis(2, 1), -5e307},
        {"same |00>", 2, same, basis(2, 0), kInf},
        {"same |11>", 2, same, basis(2, 3), -kInf},
        {"same |01>", 2, same, basis(2, 1), 0.0},
        // A Z mask above the tile (one weight per tile) and one straddling it.
        {"above the tile", 11, {{"Z0", big}, {"Z10", -big}}, basis(11, 2047), 0.0},
        {"straddling the tile", 11, {{"Z0 Z10", big}, {"Z1", big}}, basis(11, 2), 0.0},
        // X strings only, one group: 2e308 <X0> with <X0> = 0.25.
        {"flips only", 2, {{"X0", big}, {"X0 I1", big}}, pair_state(2, 0, 1, a), 5e307},
        // Contributions of three groups to one amplitude: Z0 and X0 at index 0
        // exceed the largest double together, X1 brings them back.
        {"three groups", 2,
         {{"Z0", 1.7e308}, {"X0", 1.7e308}, {"X1", -1.7e308}},
         (basis(2, 0) + basis(2, 1) + basis(2, 2)) / std::sqrt(3.0), 1.7e308 / 3.0},
        // Identity terms, counted apart from the pass in the expectation.
        {"identity terms", 2, {{"", big}, {"I1", big}, {"Z0", -big}}, basis(2, 0), big},
        {"ordinary", 2,
         {{"Z0", 0.5}, {"Z1", -0.25}, {"X0 X1", 0.125}, {"Y0", 0.3}},
         ref::random_state(2, 7), std::nan("")},
    };
}

// Rounding relative to the coefficients' size, summed so as not to overflow.
double tolerance(const Case& c) {
    double tol = 1e-14;
    for (const Term& t : c.terms) tol += 1e-14 * std::abs(t.coef);
    return tol;
}

}  // namespace

TEST(PauliLargeWeights, ExpectationMatchesTermByTermSum) {
    for (const Case& c : cases()) {
        const PauliOperator op = make_operator(c.terms);
        const double want = reference_expectation(op, c.qubits, c.state);
        if (!std::isnan(c.expected)) expect_close(want, c.expected, tolerance(c), c.label + " (reference)");
        const CVec psi = to_std(c.state);
        for (std::size_t threads : {1u, 3u})
            expect_close(Tavro3::pauli_operator_expectation(psi, op, threads), want, tolerance(c),
                         c.label + ", threads " + std::to_string(threads));
    }
}

// H psi amplitude by amplitude, an amplitude past the largest double being
// infinite and the others keeping their values.
TEST(PauliLargeWeights, AppliedOperatorMatchesTermByTermSum) {
    for (const Case& c : cases()) {
        const PauliOperator op = make_operator(c.terms);
        const CVec want = reference_apply(op, c.qubits, c.state);
        CVec out;
        Tavro3::apply_pauli_operator(to_std(c.state), op, out);
        ASSERT_EQ(out.size(), want.size()) << c.label;
        for (std::size_t j = 0; j < out.size(); ++j) {
            expect_close(out[j].real(), want[j].real(), tolerance(c), c.label + " re " + std::to_string(j));
            expect_close(out[j].imag(), want[j].imag(), tolerance(c), c.label + " im " + std::to_string(j));
        }
    }
}
