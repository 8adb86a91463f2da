// The batch result of a variational circuit.
#include "Variational/OrmelResultOld.h"

#include <stdexcept>
#include <utility>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Variational/Expectation.h"

namespace Tavro3 {

void OrmelResultOld::assign(const std::vector<QCircuit>& circuits,
                            const std::vector<std::size_t>& sizes) {
    // The address check keeps a call that passes the object's own vector from copying it onto
    // itself.
    if (&circuits != &m_circuits) m_circuits = circuits;
    // An empty size list keeps the previous batch shape.
    m_batch_dims.set_dims(sizes);
}

void OrmelResultOld::assign(std::vector<QCircuit>&& circuits,
                            const std::vector<std::size_t>& sizes) {
    if (&circuits != &m_circuits) m_circuits = std::move(circuits);
    m_batch_dims.set_dims(sizes);
}

// The batch shape turns the indices into a flat position, which is then held against the length of
// the vector being read, since that length need not equal the shape's total; sizes {2,3} with
// indices {1,2} give 5, so the vector must hold at least 6 entries.
std::size_t OrmelResultOld::position_of(const std::vector<std::size_t>& idxs,
                                        std::size_t limit) const {
    const std::size_t f = m_batch_dims.flat_index(idxs);
    if (f >= limit) throw std::out_of_range("invalid vector subscript");
    return f;
}

QCircuit& OrmelResultOld::qcircuit_at(const std::vector<std::size_t>& idxs) {
    return m_circuits[position_of(idxs, m_circuits.size())];
}

double OrmelResultOld::expval_at(const std::vector<std::size_t>& idxs) const {
    // Until the batch call has filled the expectations, any position at or past their current
    // length throws.
    return m_expectations[position_of(idxs, m_expectations.size())];
}

std::vector<double>& OrmelResultOld::expval_pauli_operator(const PauliOperator& pauli_operator,
                                                           std::size_t shots, NoiseModel model,
                                                           std::size_t used_threads,
                                                           std::string backend) {
    // Entries start at 0.0, so if cancellation or a backend error stops the loop, the circuits
    // already done keep their values and the rest stay 0.0.
    m_expectations.assign(m_circuits.size(), 0.0);
    for (std::size_t k = 0; k < m_circuits.size(); ++k) {
        check_cancelled();
        QProg program;
        // Each circuit is evaluated as its own fresh program.
        program.append(m_circuits[k]);
        m_expectations[k] =
            expectation_with_backend(program, pauli_operator, shots, model, used_threads, backend);
    }
    // The reference is to the stored member, so the next batch call overwrites what the caller
    // holds.
    return m_expectations;
}

std::vector<double>& OrmelResultOld::expval_hamiltonian(const Hamiltonian& hamiltonian,
                                                        std::size_t shots, NoiseModel model,
                                                        std::size_t used_threads,
                                                        std::string backend) {
    return expval_pauli_operator(hamiltonian.pauli_operator(), shots, std::move(model),
                                 used_threads, std::move(backend));
}

double OrmelResultOld::expval_pauli_operator(const PauliOperator& pauli_operator,
                                             const std::vector<std::size_t>& idx_s,
                                             std::size_t shots, NoiseModel model,
                                             std::size_t used_threads, std::string backend) {
    // This single-circuit form returns its value without storing it in the expectation list.
    const std::size_t f = position_of(idx_s, m_circuits.size());
    return expectation_with_backend(QProg(m_circuits[f]), pauli_operator, shots, std::move(model),
                                    used_threads, std::move(backend));
}

double OrmelResultOld::expval_hamiltonian(const Hamiltonian& hamiltonian,
                                          const std::vector<std::size_t>& idx_s,
                                          std::size_t shots, NoiseModel model,
                                          std::size_t used_threads, std::string backend) {
    return expval_pauli_operator(hamiltonian.pauli_operator(), idx_s, shots, std::move(model),
                                 used_threads, std::move(backend));
}

}  // namespace Tavro3
