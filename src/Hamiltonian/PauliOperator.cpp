#include "Hamiltonian/PauliOperator.h"

#include <cctype>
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

void PauliOperator::add_term(PauliTerm term) {
    const std::uint64_t key = terms_.empty() ? 0 : terms_.rbegin()->first + 1;
    terms_.emplace(key, std::move(term));
}

}  // namespace Tavro3
