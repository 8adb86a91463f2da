#include "Hamiltonian/PauliOperator.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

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

}  // namespace

void PauliOperator::add_term(PauliTerm term) {
    // A NaN or infinite coefficient would make every expectation and gradient
    // of the operator NaN: refused, naming the term.
    const std::complex<double> c = term.coef();
    if (!std::isfinite(c.real()) || !std::isfinite(c.imag()))
        throw std::invalid_argument(
            "PauliOperator: the coefficient of the term \"" + term.text() + "\" is not finite (" +
            (std::isfinite(c.real()) ? "imaginary part " + number_text(c.imag())
                                     : "real part " + number_text(c.real())) +
            "); coefficients must be finite numbers.");
    const std::uint64_t key = terms_.empty() ? 0 : terms_.rbegin()->first + 1;
    terms_.emplace(key, std::move(term));
}

}  // namespace Tavro3
