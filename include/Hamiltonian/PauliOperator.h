#pragma once
// Pauli letters, Pauli terms (a tensor product of letters on qubits with a
// complex coefficient) and Pauli operators (an ordered collection of terms).
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace Tavro3 {

// The Pauli matrix on one qubit. Any value other than I, X and Y acts as Z.
enum class PauliLetter : std::int32_t {
    I = 0,
    X = 1,
    Y = 2,
    Z = 3,
};

inline bool is_pauli_i(PauliLetter p) { return p == PauliLetter::I; }
inline bool is_pauli_x(PauliLetter p) { return p == PauliLetter::X; }
inline bool is_pauli_y(PauliLetter p) { return p == PauliLetter::Y; }

class PauliTerm {
public:
    // Qubit index -> letter, walked in ascending qubit order. A qubit that is
    // absent carries the identity; an empty map is the identity term.
    using Letters = std::map<std::size_t, PauliLetter>;

    PauliTerm() = default;
    PauliTerm(Letters letters, std::complex<double> coef)
        : letters_(std::move(letters)), coef_(coef) {}

    // Parses "X0 Z1" (letters I, X, Y, Z each followed by a decimal qubit
    // index; blanks between factors optional; "" is the identity term).
    // Throws std::invalid_argument for malformed text or a repeated qubit.
    static PauliTerm from_string(const std::string& text, std::complex<double> coef);

    const Letters& letters() const { return letters_; }
    // The term as from_string reads it: "X0 Z1" in ascending qubit order, ""
    // for the identity term; a letter value other than I, X, Y is written Z.
    std::string text() const;
    std::complex<double> coef() const { return coef_; }

private:
    Letters letters_;
    std::complex<double> coef_{0.0, 0.0};
};

class PauliOperator {
public:
    // Terms in the order they were added; the key is the insertion number.
    using Terms = std::map<std::uint64_t, PauliTerm>;

    PauliOperator() = default;
    // One term per entry, e.g. {{"X0 Z1", 1.0}, {"Y2", 0.5}}, in key order;
    // refused as add_term refuses. Texts that name the same term ("Z0",
    // " Z0", "I1 Z0") are kept apart but act as one term wherever the
    // operator is used, its coefficient their exact sum rounded once, so that
    // sum must be finite too: refused as an infinite coefficient is, naming
    // the term.
    explicit PauliOperator(const std::map<std::string, std::complex<double>>& pauli_with_coef_s);

    // Throws std::invalid_argument, naming the term, for a coefficient whose
    // real or imaginary part is NaN or infinite.
    void add_term(PauliTerm term);

    const Terms& terms() const { return terms_; }
    std::size_t size() const { return terms_.size(); }

private:
    // Throws std::invalid_argument when the exact sum of the coefficients of
    // the terms that name one operator, rounded once, is past the largest
    // double, whatever the order of the terms.
    void check_summed_coefficients() const;

    Terms terms_;
};

}  // namespace Tavro3
