#pragma once
// Operation, the base of gates and measurements, and QGate, the gate value.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/GateType.h"

namespace Tavro3 {

using Qubit = std::uint64_t;
using QubitVector = std::vector<std::uint64_t>;
using MatrixXcd = Eigen::MatrixXcd;  // dense complex, column-major

class Operation {
public:
    Operation() = default;
    Operation(const Operation&) = default;
    Operation(Operation&&) = default;
    Operation& operator=(const Operation&) = default;
    Operation& operator=(Operation&&) = default;
    virtual ~Operation() = default;

protected:
    std::string m_name = "unknown";
    QubitVector m_target_qubits;
    QubitVector m_control_qubits;
};

class QGate : public Operation {
public:
    QGate();
    QGate(GateType type, const QubitVector& targets, const std::vector<double>& parameters);
    QGate(GateType type, const QubitVector& targets, const QubitVector& controls,
          const std::vector<double>& parameters);
    QGate(const MatrixXcd& matrix, const QubitVector& qubits);
    QGate(const QubitVector& qubits, const MatrixXcd& matrix);
    QGate(const QGate& other);
    QGate(QGate&& other) noexcept;
    QGate& operator=(const QGate& other);
    QGate& operator=(QGate&& other) noexcept;
    ~QGate() override;

    std::string name() const;
    GateType gate_type() const;
    bool is_dagger() const;
    std::vector<double> parameters() const;
    QubitVector target_qubits() const;
    QubitVector control_qubits() const;
    QubitVector qubits() const;
    std::size_t qubits_num() const;
    // The oracle matrix (empty for every kind but ORACLE).
    const MatrixXcd& oracle_matrix() const;

    QGate dagger() const;
    QGate& dagger_in_place();
    QGate& set_dagger(bool flag);
    QGate control(const QubitVector& controls) const;
    QGate control(Qubit control) const;
    QGate& set_controls(const QubitVector& controls);
    QGate& add_controls(const QubitVector& controls);

    // expand == false: the bare unitary of the kind (no controls, no dagger).
    // expand == true: over controls and targets in ascending qubit order, dagger applied.
    MatrixXcd matrix(bool expand = false) const;

private:
    bool m_dagger = false;
    GateType m_gate_type = GATE_UNDEFINED;
    std::vector<double> m_parameters;
    MatrixXcd m_matrix;
};

}  // namespace Tavro3
