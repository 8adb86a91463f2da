#pragma once
// One error that a noise model attaches to a gate: either a distribution over
// Pauli labels (one letter per qubit), from which one label is drawn each time
// the error is inserted, or a list of Kraus matrices inserted as a Kraus node.
#include <complex>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/KrausOp.h"
#include "Core/QuantumCircuit/QCircuit.h"

namespace Tavro3 {

// Pauli label (one character per qubit: 'X', 'Y', 'Z', anything else the
// identity) to relative weight.
using PauliErrorOps = std::unordered_map<std::string, double>;

class QuantumError {
public:
    // error_type 2: the error is given by error_ops; any other value: by kraus_matrices.
    static constexpr std::int32_t kPauliLabels = 2;

    std::uint64_t qubit_num = 0;
    std::int32_t error_type = 0;
    std::vector<KrausMatrix> kraus_matrices;  // column-major, as KrausOp holds them
    PauliErrorOps error_ops;

    QuantumError() = default;
    QuantumError(const QuantumError&) = default;
    QuantumError(QuantumError&&) = default;
    // Whole or not at all: a failed copy leaves this error as it was.
    QuantumError& operator=(const QuantumError& other);
    QuantumError& operator=(QuantumError&&) = default;
    ~QuantumError() = default;
    // A Pauli-label error on `qubit_num` qubits.
    QuantumError(std::uint64_t qubit_num, PauliErrorOps error_ops);
    // A Kraus error on `qubit_num` qubits (error type `type`, not 2).
    QuantumError(std::uint64_t qubit_num, std::vector<KrausMatrix> kraus_matrices,
                 std::int32_t type = 0);

    // The gates of one drawn label on the gate's qubits (its controls, then its
    // targets): X, Y or Z on qubits[j] for letter j. Draws from the calling
    // thread's error engine.
    QCircuit error_circuit(const std::vector<std::uint64_t>& qubits) const;
    // A Kraus node on `qubits` holding a copy of kraus_matrices.
    KrausOp to_kraus_op(const std::vector<std::uint64_t>& qubits) const;
};

// Every pair of labels joined (a's label first) with the product of the weights.
PauliErrorOps tensor_error_ops(const PauliErrorOps& a, const PauliErrorOps& b);

}  // namespace Tavro3
