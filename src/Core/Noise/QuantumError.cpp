// Pauli-label and Kraus errors: drawing one error circuit, building a Kraus node.
#include "Core/Noise/QuantumError.h"

#include "Core/QuantumCircuit/ErrorReport.h"
#include "Core/QuantumMachine/RandomEngine.h"

namespace Tavro3 {

QuantumError::QuantumError(std::uint64_t qubits, PauliErrorOps ops)
    : qubit_num(qubits), error_type(kPauliLabels), error_ops(std::move(ops)) {}

QuantumError::QuantumError(std::uint64_t qubits, std::vector<KrausMatrix> matrices, std::int32_t type)
    : qubit_num(qubits), error_type(type), kraus_matrices(std::move(matrices)) {}

QuantumError& QuantumError::operator=(const QuantumError& other) {
    if (this != &other) *this = QuantumError(other);
    return *this;
}

// Joins every label of a with every label of b and multiplies their weights; with {"X": 0.1, "I":
// 0.9} given twice the result is {"XX": 0.01, "XI": 0.09, "IX": 0.09, "II": 0.81}.
PauliErrorOps tensor_error_ops(const PauliErrorOps& a, const PauliErrorOps& b) {
    PauliErrorOps result;
    for (const auto& [label_a, weight_a] : a)
        for (const auto& [label_b, weight_b] : b) result[label_a + label_b] = weight_a * weight_b;
    return result;
}

QCircuit QuantumError::error_circuit(const std::vector<std::uint64_t>& qubits) const {
    constexpr const char* kFunction = "Tavro3::QuantumError::error_circuit";
    const std::size_t n = qubits.size();
    PauliErrorOps ops;
    if (n == 1) {
        if (qubit_num != 1) TAVRO3_REPORT(277, kFunction, "single gate quantum error qubits != 1.");
        ops = error_ops;
    } else if (n == 2) {
        // On a two-qubit gate a one-qubit error acts on both qubits alike, so its labels are
        // doubled by the tensor product.
        if (qubit_num == 1)
            ops = tensor_error_ops(error_ops, error_ops);
        else if (qubit_num == 2)
            ops = error_ops;
        else
            TAVRO3_REPORT(295, kFunction, "single gate quantum error qubits != 1.");
    }
    // No label fits a gate of no or of three and more qubits, nor can one be
    // drawn from an empty distribution.
    if (ops.empty()) TAVRO3_REPORT(314, kFunction, "error_ops and qubits error.");

    // Labels are kept by pointer into ops, which outlives them, and in the same order as their
    // weights, so the index sample_discrete returns picks the matching label.
    std::vector<const std::string*> labels;
    std::vector<double> weights;
    labels.reserve(ops.size());
    weights.reserve(ops.size());
    for (const auto& [label, weight] : ops) {
        labels.push_back(&label);
        weights.push_back(weight);
    }
    const std::string& label = *labels[sample_discrete(error_random_engine(), weights)];
    // Letter j is applied to qubits[j], so the drawn label must have exactly one letter per qubit.
    if (label.size() != n) TAVRO3_REPORT(314, kFunction, "error_ops and qubits error.");

    QCircuit circuit;
    for (std::size_t j = 0; j < n; ++j) {
        GateType type;
        switch (label[j]) {
            case 'X': type = GateType::X; break;
            case 'Y': type = GateType::Y; break;
            case 'Z': type = GateType::Z; break;
            // Any other letter, such as I, adds no gate for that qubit.
            default: continue;
        }
        circuit.append(gate_implementation().implement(type, {qubits[j]}, {}, {}));
    }
    return circuit;
}

KrausOp QuantumError::to_kraus_op(const std::vector<std::uint64_t>& qubits) const {
    return KrausOp(qubits, kraus_matrices);
}

}  // namespace Tavro3
