#pragma once
// Operation, the base of gates and measurements; QGate, the gate value; the
// common gate builder QGateImplementation and the gate factories.
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/ErrorReport.h"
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
    // Swaps the name and qubit lists for empty ones, allocating nothing (for
    // the moved-from side of a move).
    void release_operation_contents() noexcept {
        std::string().swap(m_name);
        QubitVector().swap(m_target_qubits);
        QubitVector().swap(m_control_qubits);
    }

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
    // Moves take everything over and allocate nothing; the source keeps its
    // kind and dagger flag, with an empty name, qubit lists, parameters and matrix.
    QGate(QGate&& other) noexcept;
    // Whole or not at all: a failed copy leaves this gate as it was.
    QGate& operator=(const QGate& other);
    QGate& operator=(QGate&& other) noexcept;
    ~QGate() override;

    std::string name() const;
    GateType gate_type() const;
    bool is_dagger() const;
    std::vector<double> parameters() const;
    QubitVector target_qubits() const;
    QubitVector control_qubits() const;
    // The same lists read in place, for checks that visit every gate of a
    // program without copying them.
    const QubitVector& target_list() const { return m_target_qubits; }
    const QubitVector& control_list() const { return m_control_qubits; }
    // The control qubits followed by the target qubits.
    QubitVector qubits() const;
    std::size_t qubits_num() const;
    // The oracle matrix (empty for every kind but ORACLE).
    const MatrixXcd& oracle_matrix() const;

    QGate dagger() const;
    QGate& dagger_in_place();
    QGate& set_dagger(bool flag);
    // Rewrites the kind number alone (the translation passes relabel gates,
    // including with the unnamed one-control kinds 40 to 54).
    QGate& set_gate_type(GateType type);
    // Replaces the qubit lists; routing moves a gate onto physical qubits.
    // Like every change below, whole or not at all: a refused argument or a
    // failed allocation leaves the gate as it was.
    QGate& set_qubits(const QubitVector& targets, const QubitVector& controls);
    QGate control(const QubitVector& controls) const;
    QGate control(Qubit control) const;
    QGate& set_controls(const QubitVector& controls);
    // Appends each qubit not yet among the controls.
    QGate& add_controls(const QubitVector& controls);

    // expand == false: the bare unitary of the kind (no controls, no dagger).
    // expand == true: over controls and targets in ascending qubit order, dagger applied.
    MatrixXcd matrix(bool expand = false) const;
    // The gate's own matrix in ascending target order, without controls or dagger.
    MatrixXcd matrix_expanded() const;
    // The bare form, as matrix(false).
    MatrixXcd matrix_not_expanded() const;

private:
    // Leaves the gate empty after its contents were moved out; allocates nothing.
    void release_contents() noexcept;

    bool m_dagger = false;
    GateType m_gate_type = GateType::GATE_UNDEFINED;
    std::vector<double> m_parameters;
    MatrixXcd m_matrix;
};

// The one builder of gates from a kind, qubits and angles: refuses a target
// that is also a control and turns every standard error on the way into the
// one-line report followed by a runtime error. An angle that is NaN or
// infinite is reported and refused with an invalid-argument error naming the
// gate, its qubits and the angle.
class QGateImplementation {
public:
    QGate implement(GateType type, QubitVector targets, QubitVector controls,
                    const std::vector<double>& parameters) const;
};

// The process-wide builder instance the factories use (it holds no data).
const QGateImplementation& gate_implementation();

QGate H(Qubit qubit);
QGate T(Qubit qubit);
QGate P(Qubit qubit, double angle);
QGate RX(Qubit qubit, double angle);
QGate U1(Qubit qubit, double angle);
// A U4 gate whose angles reproduce the 2x2 unitary `matrix` (not checked for unitarity).
QGate U4(Qubit qubit, const Eigen::Matrix2cd& matrix);
// The control is the first target, the flipped qubit the second; no control list.
QGate CNOT(Qubit control, Qubit target);
QGate SWAP(Qubit first, Qubit second);
// An ORACLE gate carrying a unitary of 2^n x 2^n on n distinct qubits.
QGate Oracle(const QubitVector& qubits, const MatrixXcd& matrix);

namespace detail {
// The builder and the oracle factory report as sites of this header; the line
// number and function name are written out at each site.
template <class E = std::runtime_error>
[[noreturn]] inline void report_from_gate_header(int line, const char* function,
                                                 const std::string& message) {
    report_error<E>(__FILE__, line, function, message);
}
}  // namespace detail

}  // namespace Tavro3
