#pragma once
// The concrete circuits that one call of a variational circuit produces from a
// batch of parameter rows, arranged by the batch's dimensions, with the
// expectation values of the last evaluation over all of them.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Hamiltonian/PauliOperator.h"
#include "Variational/NdArray.h"

namespace Tavro3 {

class OrmelResultOld {
public:
    OrmelResultOld() = default;

    // Copies the circuits and sets the batch dimensions (an empty size list
    // keeps them); the expectation values are not touched.
    void assign(const std::vector<QCircuit>& circuits, const std::vector<std::size_t>& sizes);
    // The same, taking the circuits over instead of copying them.
    void assign(std::vector<QCircuit>&& circuits, const std::vector<std::size_t>& sizes);

    std::vector<QCircuit>& circuits() { return m_circuits; }
    const std::vector<QCircuit>& circuits() const { return m_circuits; }
    const NdArrayBase& batch_dims() const { return m_batch_dims; }

    // The circuit or stored value at a multi-index of the batch. Past the
    // circuits (or values): std::out_of_range "invalid vector subscript"; the
    // multi-index itself is checked as NdArrayBase::flat_index checks it.
    QCircuit& qcircuit_at(const std::vector<std::size_t>& idxs);
    double expval_at(const std::vector<std::size_t>& idxs) const;

    // Evaluates every circuit and stores the values, replacing earlier ones.
    std::vector<double>& expval_hamiltonian(const Hamiltonian& hamiltonian, std::size_t shots,
                                            NoiseModel model, std::size_t used_threads,
                                            std::string backend);
    std::vector<double>& expval_pauli_operator(const PauliOperator& pauli_operator,
                                               std::size_t shots, NoiseModel model,
                                               std::size_t used_threads, std::string backend);
    // The value of the circuit at `idx_s` only; nothing is stored.
    double expval_hamiltonian(const Hamiltonian& hamiltonian, const std::vector<std::size_t>& idx_s,
                              std::size_t shots, NoiseModel model, std::size_t used_threads,
                              std::string backend);
    double expval_pauli_operator(const PauliOperator& pauli_operator,
                                 const std::vector<std::size_t>& idx_s, std::size_t shots,
                                 NoiseModel model, std::size_t used_threads, std::string backend);

    const std::vector<double>& expectation_values() const { return m_expectations; }
    // Replaces the stored values, e.g. with those of an evaluation made on a
    // copy of the circuits.
    void set_expectation_values(std::vector<double> values) { m_expectations = std::move(values); }

private:
    std::size_t position_of(const std::vector<std::size_t>& idxs, std::size_t limit) const;

    std::vector<QCircuit> m_circuits;
    std::vector<double> m_expectations;
    NdArrayBase m_batch_dims;
};

}  // namespace Tavro3
