#pragma once
// A Hamiltonian: a Pauli operator, which every operation taking a Hamiltonian
// works on.
#include <complex>
#include <map>
#include <string>
#include <utility>

#include "Hamiltonian/PauliOperator.h"

namespace Tavro3 {

class Hamiltonian {
public:
    Hamiltonian() = default;
    explicit Hamiltonian(PauliOperator pauli_operator)
        : pauli_operator_(std::move(pauli_operator)) {}
    // e.g. {{"X0 Z1", 1.0}}: one term per entry.
    explicit Hamiltonian(const std::map<std::string, std::complex<double>>& pauli_with_coef_s)
        : pauli_operator_(pauli_with_coef_s) {}

    PauliOperator& pauli_operator() { return pauli_operator_; }
    const PauliOperator& pauli_operator() const { return pauli_operator_; }

private:
    PauliOperator pauli_operator_;
};

}  // namespace Tavro3
