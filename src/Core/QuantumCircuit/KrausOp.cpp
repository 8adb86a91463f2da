/*
 * Holds the qubits a Kraus operation acts on and its Kraus matrices. Copy assignment assigns from
 * a fresh copy, and qubits() returns its own copy of the list.
 */
#include "Core/QuantumCircuit/KrausOp.h"

#include <utility>

namespace Tavro3 {

KrausOp::KrausOp(std::vector<std::uint64_t> qubits, std::vector<KrausMatrix> matrices)
    : m_qubits(std::move(qubits)), m_matrices(std::move(matrices)) {}

KrausOp& KrausOp::operator=(const KrausOp& other) {
    if (this != &other) *this = KrausOp(other);
    return *this;
}

std::vector<std::uint64_t> KrausOp::qubits() const { return m_qubits; }

}  // namespace Tavro3
