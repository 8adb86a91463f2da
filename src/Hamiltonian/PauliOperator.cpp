#include "Hamiltonian/PauliOperator.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Hamiltonian/ExactSum.h"

namespace Tavro3 {

PauliTerm PauliTerm::from_string(const std::string& text, std::complex<double> coef) {
    Letters letters;
    std::size_t i = 0;
    const auto fail = [&text](const char* why) {
        throw std::invalid_argument("PauliTerm: invalid Pauli string \"" + text + "\": " + why);
    };
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        PauliLetter letter = PauliLetter::I;
        switch (text[i]) {
        case 'I': letter = PauliLetter::I; break;
        case 'X': letter = PauliLetter::X; break;
        case 'Y': letter = PauliLetter::Y; break;
        case 'Z': letter = PauliLetter::Z; break;
        default: fail("expected one of I, X, Y, Z");
        }
        ++i;
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
            fail("a letter must be followed by a qubit index");
        std::size_t qubit = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            const std::size_t digit = static_cast<std::size_t>(text[i] - '0');
            if (qubit > (static_cast<std::size_t>(-1) - digit) / 10) fail("qubit index too large");
            qubit = qubit * 10 + digit;
            ++i;
        }
        if (!letters.emplace(qubit, letter).second) fail("a qubit appears twice");
    }
    return PauliTerm(std::move(letters), coef);
}

PauliOperator::PauliOperator(const std::map<std::string, std::complex<double>>& pauli_with_coef_s) {
    for (const auto& [text, coef] : pauli_with_coef_s) add_term(PauliTerm::from_string(text, coef));
    check_summed_coefficients();
}

std::string PauliTerm::text() const {
    std::string out;
    for (const auto& [qubit, letter] : letters_) {
        if (!out.empty()) out += ' ';
        out += letter == PauliLetter::I ? 'I'
             : letter == PauliLetter::X ? 'X'
             : letter == PauliLetter::Y ? 'Y'
                                        : 'Z';
        out += std::to_string(qubit);
    }
    return out;
}

namespace {

std::string number_text(double x) { return std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf"; }

// The message for a coefficient that is not finite; `note` follows the part
// named.
std::string not_finite_text(const std::string& term_text, std::complex<double> c,
                            const std::string& note = "") {
    return "PauliOperator: the coefficient of the term \"" + term_text + "\" is not finite (" +
           (std::isfinite(c.real()) ? "imaginary part " + number_text(c.imag())
                                    : "real part " + number_text(c.real())) +
           note + "); coefficients must be finite numbers.";
}

// The letters that make a term's operator: identities dropped, and every
// letter that acts as Z written Z.
PauliTerm::Letters operator_letters(const PauliTerm& term) {
    PauliTerm::Letters out;
    for (const auto& [qubit, letter] : term.letters()) {
        if (is_pauli_i(letter)) continue;
        out.emplace_hint(out.end(), qubit,
                         is_pauli_x(letter) || is_pauli_y(letter) ? letter : PauliLetter::Z);
    }
    return out;
}

}  // namespace

void PauliOperator::check_summed_coefficients() const {
    // n finite parts of at most `largest` each cannot sum past the largest
    // double when n * largest stays below it: the common case needs no map.
    double largest = 0.0;
    for (const auto& entry : terms_) {
        const std::complex<double> c = entry.second.coef();
        largest = std::max({largest, std::abs(c.real()), std::abs(c.imag())});
    }
    if (largest <= std::numeric_limits<double>::max() / double(terms_.size() + 1)) return;
    // Otherwise each term's parts are summed exactly and rounded once, as the
    // passes over the operator sum them: the outcome is the same whatever the
    // order of the texts.
    struct Sum {
        ExactSum real, imag;
        std::size_t count = 0;
    };
    std::map<PauliTerm::Letters, Sum> sums;
    for (const auto& entry : terms_) {
        const std::complex<double> c = entry.second.coef();
        Sum& sum = sums[operator_letters(entry.second)];
        sum.real.add(c.real());
        sum.imag.add(c.imag());
        ++sum.count;
    }
    for (const auto& [letters, sum] : sums) {
        const std::complex<double> value(sum.real.value(), sum.imag.value());
        if (!std::isfinite(value.real()) || !std::isfinite(value.imag()))
            throw std::invalid_argument(not_finite_text(
                PauliTerm(letters, value).text(), value,
                ", the sum over the " + std::to_string(sum.count) + " texts that name this term"));
    }
}

void PauliOperator::add_term(PauliTerm term) {
    // A NaN or infinite coefficient would make every expectation and gradient
    // of the operator NaN: refused, naming the term.
    const std::complex<double> c = term.coef();
    if (!std::isfinite(c.real()) || !std::isfinite(c.imag()))
        throw std::invalid_argument(not_finite_text(term.text(), c));
    const std::uint64_t key = terms_.empty() ? 0 : terms_.rbegin()->first + 1;
    terms_.emplace(key, std::move(term));
}

}  // namespace Tavro3
