#pragma once
// A variational circuit (Python class Ormel): a parameter tensor, the
// template of gates whose angles are expressions over its elements, and the
// requests made on them: concrete circuits for rows of parameter values, and
// gradients (with or without the expectation) of an observable.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Hamiltonian/PauliOperator.h"
#include "Variational/AdjointDifferentiator.h"
#include "Variational/OrmelResultOld.h"
#include "Variational/OrmelTemplate.h"
#include "Variational/ParamExpression.h"
#include "Variational/Parameter.h"
#include "Variational/Results.h"
#include "Variational/VariationalQuantumGate.h"

namespace Tavro3 {

class VariationalQuantumCircuit {
public:
    using ParamExpression = OMCParamSystem::ParamExpression;
    using ResGradients = OrmelResult::ResGradients;
    using ResGradientsAndExpectation = OrmelResult::ResGradientsAndExpectation;
    template <typename T>
    using ResN = OrmelResult::ResN<T>;

    explicit VariationalQuantumCircuit(bool pre_split = true);

    VariationalQuantumCircuit& operator<<(const QGate& gate);
    VariationalQuantumCircuit& operator<<(const QCircuit& circuit);
    VariationalQuantumCircuit& operator<<(const VariationalQuantumGate& gate);

    // The expression of one element: labelled at a multi-index, at a
    // multi-index, or found by its label.
    ParamExpression Param(const std::vector<std::size_t>& idxs, const std::string& label);
    ParamExpression Param(const std::vector<std::size_t>& idxs);
    ParamExpression Param(const std::string& label);

    // Appends the gates of `sub`, each placeholder of `sub` renumbered to this
    // circuit's through the pairs (element of sub, element of this circuit).
    // Every check runs first, so a refused call changes nothing.
    VariationalQuantumCircuit& append(
        const VariationalQuantumCircuit& sub,
        const std::vector<std::pair<ParamExpression, ParamExpression>>& placeholder_map);

    // One circuit per row of `values` (shape `shape`, row-major). The leading
    // dimensions beyond the Parameter's own are the batch; each row takes the
    // next mutable_parameter_total() values. The array's last dimensions must
    // be the Parameter's (std::runtime_error otherwise, also for an array of
    // fewer dimensions) and its values finite (std::invalid_argument).
    OrmelResultOld operator()(const double* values, const std::vector<std::size_t>& shape);
    // Writes the circuits into `out`; returns the number of batch dimensions.
    std::size_t generate_circuits(const double* values, const std::vector<std::size_t>& shape,
                                  std::vector<QCircuit>& out);

    // The template's text, also written to standard output.
    std::string display_ansatz();
    std::vector<std::size_t> get_Param_dims() const;
    std::vector<Qubit> qubits() const;
    std::size_t mutable_parameter_total() const;
    void set_Param(const std::vector<std::size_t>& dims);
    void set_Param(const std::vector<std::size_t>& dims, const std::vector<std::string>& labels);

    // `values` holds mutable_parameter_total() doubles (times `groups` for the
    // batched forms; group g starts at element g * mutable_parameter_total()).
    // Refused before anything runs: a value that is not finite
    // (std::invalid_argument), and a request whose states, operator copies
    // and results need more memory than the process can get
    // (std::runtime_error, see check_gradient_memory).
    ResGradients get_gradients(const double* values, const Hamiltonian& hamiltonian);
    ResGradients get_gradients(const double* values, const PauliOperator& pauli_operator);
    ResN<ResGradients> get_gradients(const double* values, const Hamiltonian& hamiltonian,
                                     std::size_t groups);
    ResN<ResGradients> get_gradients(const double* values, const PauliOperator& pauli_operator,
                                     std::size_t groups);
    ResGradientsAndExpectation get_gradients_and_expectation(const double* values,
                                                             const Hamiltonian& hamiltonian);
    ResGradientsAndExpectation get_gradients_and_expectation(
        const double* values, const PauliOperator& pauli_operator);
    ResN<ResGradientsAndExpectation> get_gradients_and_expectation(
        const double* values, const Hamiltonian& hamiltonian, std::size_t groups);
    ResN<ResGradientsAndExpectation> get_gradients_and_expectation(
        const double* values, const PauliOperator& pauli_operator, std::size_t groups);

    // First refuses a gate whose qubit list is refused (check_gate_qubits),
    // whatever `groups`. Then throws std::runtime_error naming both figures
    // when a gradient request
    // for `groups` parameter sets would hold more than the process can get:
    // the two state vectors of the template's qubits, every group's result,
    // the copy of `op` with real coefficients and the scratch lists of its
    // pass over the state, and `caller_copies` copies of `op` that the caller
    // makes before the request runs; under an address-space limit, also the
    // address space of the threads it starts (ThreadStartMemory.h). A
    // template on 64 qubits or more, whose state cannot be indexed, is
    // refused as too many qubits to simulate.
    void check_gradient_memory(const PauliOperator& op, std::size_t groups, bool with_expectation,
                               std::size_t caller_copies) const;

    bool pre_split() const { return m_pre_split; }
    std::shared_ptr<Parameter> parameter() const { return m_parameter; }
    std::shared_ptr<OrmelTemplate> circuit_template() const { return m_template; }

private:
    // Before anything is bound or allocated: every value of the `groups`
    // parameter sets is finite (std::invalid_argument), every gate's qubit
    // list is accepted, and what the request will hold fits in the memory the
    // process can get (check_gradient_memory).
    void check_request(const double* values, const PauliOperator& op, std::size_t groups,
                       bool with_expectation) const;
    // Differentiates at the values bound now and reads the result out of the Parameter.
    ResGradientsAndExpectation gradients_at(const PauliOperator& op, bool with_expectation);
    // One parameter set: bind, split, differentiate.
    ResGradientsAndExpectation single_request(const double* values, const PauliOperator& op,
                                              bool with_expectation);
    // `groups` parameter sets: split once, make every result, then bind and
    // differentiate each set in turn. T is ResGradients or ResGradientsAndExpectation.
    template <class T>
    ResN<T> group_requests(const double* values, const PauliOperator& op, std::size_t groups,
                           bool with_expectation);

    std::shared_ptr<Parameter> m_parameter;
    std::shared_ptr<OrmelTemplate> m_template;
    AdjointDifferentiator m_differentiator;
    bool m_pre_split = true;
};

}  // namespace Tavro3
