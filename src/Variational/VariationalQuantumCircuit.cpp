// The variational circuit: building, circuit generation and gradient requests.
#include "Variational/VariationalQuantumCircuit.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/GateQubits.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/ThreadPolicy.h"
#include "Variational/AdjointDifferentiator.h"
#include "Variational/FiniteValues.h"
#include "Variational/IndexOutOfBoundsException.h"
#include "Variational/MemoryBudget.h"
#include "Variational/MemoryFootprint.h"
#include "Variational/PauliApply.h"
#include "Variational/ThreadStartMemory.h"

namespace Tavro3 {

namespace {

std::string bracketed(const std::vector<std::size_t>& sizes) {
    std::string text = "[";
    for (std::size_t i = 0; i < sizes.size(); ++i)
        text += (i ? ", " : "") + std::to_string(sizes[i]);
    return text + "]";
}

const char* request_name(bool with_expectation) {
    return with_expectation ? "Ormel.get_gradients_and_expectation" : "Ormel.get_gradients";
}

std::string counted(std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

VariationalQuantumCircuit::VariationalQuantumCircuit(bool pre_split)
    : m_parameter(Parameter::create()),
      m_template(std::make_shared<OrmelTemplate>()),
      m_pre_split(pre_split) {
    m_template->set_parameter(m_parameter);
    m_differentiator = AdjointDifferentiator(m_template, m_parameter);
}

VariationalQuantumCircuit& VariationalQuantumCircuit::operator<<(const QGate& gate) {
    m_template->append(gate);
    return *this;
}

VariationalQuantumCircuit& VariationalQuantumCircuit::operator<<(const QCircuit& circuit) {
    m_template->append(circuit);
    return *this;
}

VariationalQuantumCircuit& VariationalQuantumCircuit::operator<<(
    const VariationalQuantumGate& gate) {
    m_template->append(gate);
    return *this;
}

VariationalQuantumCircuit::ParamExpression VariationalQuantumCircuit::Param(
    const std::vector<std::size_t>& idxs, const std::string& label) {
    // The expression is made before the label is recorded: a failure on the
    // way leaves the Parameter as it was.
    std::size_t flat = 0;
    try {
        flat = m_parameter->value_array().flat_index(idxs);
    } catch (const IndexOutOfBoundsException&) {
        throw std::runtime_error("Ormel Param: index out of bounds");
    }
    ParamExpression expression(m_parameter, flat);
    m_parameter->set_label(idxs, label);
    return expression;
}

VariationalQuantumCircuit::ParamExpression VariationalQuantumCircuit::Param(
    const std::vector<std::size_t>& idxs) {
    std::size_t flat = 0;
    try {
        flat = m_parameter->value_array().flat_index(idxs);
    } catch (const IndexOutOfBoundsException&) {
        throw std::runtime_error("Ormel Param: index out of bounds");
    }
    return ParamExpression(m_parameter, flat);
}

VariationalQuantumCircuit::ParamExpression VariationalQuantumCircuit::Param(
    const std::string& label) {
    return ParamExpression(m_parameter, m_parameter->pos_at(label));
}

VariationalQuantumCircuit& VariationalQuantumCircuit::append(
    const VariationalQuantumCircuit& sub,
    const std::vector<std::pair<ParamExpression, ParamExpression>>& placeholder_map) {
    std::unordered_map<std::size_t, std::size_t> old_to_new;
    for (const auto& [from, to] : placeholder_map) {
        if (!from.is_variable() || !to.is_variable())
            throw std::runtime_error(
                "Ormel.append : the placeholders' map of self and subomc are invalid. Here, "
                "each ParamExpression object should just have only one placeholder ");
        if (from.parameter() != sub.m_parameter || to.parameter() != m_parameter)
            throw std::runtime_error(
                "Ormel.append : the placeholders' map of self and subomc are "
                "invalid.parameters of self and subomc are error. ParamExpression object with "
                "one subomc's placeholder should be at left, and ParamExpression object with "
                "one self's placeholder should be at right");
        old_to_new[from.first_placeholder_idx()] = to.first_placeholder_idx();
    }
    if (old_to_new.size() != sub.m_parameter->size())
        throw std::runtime_error(
            "Ormel.append : the placeholders' map of self and subomc are invalid. Should set "
            "all placeholders of subomc");
    for (const auto& [from, to] : old_to_new) {
        if (from >= sub.m_parameter->size() || to >= m_parameter->size())
            throw std::runtime_error(
                "Ormel.append : the dict for mapping placeholders of self and subomc are "
                "invalid.");
    }
    // All or nothing: a gate refused or a stop on the way leaves this circuit
    // as it was. `sub` may be this circuit: its gates are read by position,
    // up to the count present before the call.
    const OrmelTemplate& source = *sub.m_template;
    const std::size_t count = source.size();
    m_template->append_all_or_none(count, [&] {
        for (std::size_t k = 0; k < count; ++k) {
            check_cancelled();
            VariationalQuantumGate gate = source.gates()[k].remap(m_parameter, old_to_new);
            m_template->append(std::move(gate));
        }
    });
    return *this;
}

std::size_t VariationalQuantumCircuit::generate_circuits(const double* values,
                                                         const std::vector<std::size_t>& shape,
                                                         std::vector<QCircuit>& out) {
    const std::vector<std::size_t>& dims = m_parameter->value_array().dims();
    const std::size_t rank = dims.size();
    // Each row is one whole parameter tensor: the array's last dimensions are
    // the parameter's, so that no row reads into the next one.
    if (shape.size() < rank ||
        !std::equal(dims.begin(), dims.end(),
                    shape.begin() + static_cast<std::ptrdiff_t>(shape.size() - rank)))
        throw std::runtime_error(
            "Ormel.__call__ : the last " + std::to_string(rank) +
            " dimensions of params should be the parameter's dimensions " + bracketed(dims) +
            ", params has dimensions " + bracketed(shape) + ".");
    const std::size_t k = shape.size() - rank;

    // Rows and the values they read; the array must hold every one of them.
    const std::size_t size = m_parameter->size();
    const auto checked_product = [](std::size_t a, std::size_t b, bool& overflow) {
        if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b) overflow = true;
        return a * b;
    };
    bool overflow = false;
    std::size_t rows = 1;
    for (std::size_t i = 0; i < k; ++i) rows = checked_product(rows, shape[i], overflow);
    std::size_t held = 1;
    for (std::size_t d : shape) held = checked_product(held, d, overflow);
    const std::size_t needed = checked_product(rows, size, overflow);
    if (overflow || needed > held)
        throw std::runtime_error(
            "Ormel.__call__ : params hold fewer values than the circuits need: every batch "
            "row takes mutable_parameter_total() values.");
    check_finite_values(values, needed, "Ormel.__call__");

    out.clear();
    if (rows == 0) return k;
    // Every row gives a circuit of the same gates, so the first one tells
    // what all of them hold; the rest are made only when they fit.
    check_cancelled();
    QCircuit first;
    m_parameter->bind(values);
    m_template->generate_circuit(first, false);
    const double per_circuit = double(sizeof(QCircuit)) + circuit_heap_bytes(first);
    check_memory_for("Ormel.__call__", double(rows) * per_circuit, [&] {
        return counted(rows, "circuit") + " of " + counted(first.nodes().size(), "gate");
    });
    out.reserve(rows);
    out.push_back(std::move(first));
    for (std::size_t j = 1; j < rows; ++j) {
        check_cancelled();
        m_parameter->bind(values + j * size);
        QCircuit circuit;
        m_template->generate_circuit(circuit, false);
        out.push_back(std::move(circuit));
    }
    return k;
}

OrmelResultOld VariationalQuantumCircuit::operator()(const double* values,
                                                     const std::vector<std::size_t>& shape) {
    OrmelResultOld result;
    std::vector<QCircuit> circuits;
    const std::size_t k = generate_circuits(values, shape, circuits);
    std::vector<std::size_t> batch(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(k));
    if (batch.empty()) batch.push_back(1);
    result.assign(std::move(circuits), batch);
    return result;
}

std::string VariationalQuantumCircuit::display_ansatz() {
    const std::string text = m_template->to_string();
    std::cout << text << std::endl;
    return text;
}

std::vector<std::size_t> VariationalQuantumCircuit::get_Param_dims() const {
    return m_parameter->value_array().dims();
}

std::vector<Qubit> VariationalQuantumCircuit::qubits() const { return m_template->qubits(); }

std::size_t VariationalQuantumCircuit::mutable_parameter_total() const {
    return m_parameter->size();
}

void VariationalQuantumCircuit::set_Param(const std::vector<std::size_t>& dims) {
    m_parameter->set_dims(dims);
}

void VariationalQuantumCircuit::set_Param(const std::vector<std::size_t>& dims,
                                          const std::vector<std::string>& labels) {
    m_parameter->set_dims_info(dims, labels);
}

VariationalQuantumCircuit::ResGradientsAndExpectation VariationalQuantumCircuit::gradients_at(
    const PauliOperator& op, bool with_expectation) {
    m_differentiator.compute_gradients(op, with_expectation);
    // The result carries the Parameter's own dimensions, so that the
    // multi-index of an element addresses its gradient.
    ResGradients gradients;
    gradients.assign(m_parameter->gradients(), m_parameter->value_array().dims());
    return ResGradientsAndExpectation(gradients, m_parameter->expectation());
}

void VariationalQuantumCircuit::check_request(const double* values, const PauliOperator& op,
                                              std::size_t groups, bool with_expectation) const {
    const char* request = request_name(with_expectation);
    std::size_t count = 0;
    if (__builtin_mul_overflow(m_parameter->size(), groups, &count))
        throw std::invalid_argument(std::string(request) +
                                    " : the parameter sets hold more values than fit in memory.");
    check_finite_values(values, count, request);
    check_gradient_memory(op, groups, with_expectation, 0);
}

void VariationalQuantumCircuit::check_gradient_memory(const PauliOperator& op, std::size_t groups,
                                                      bool with_expectation,
                                                      std::size_t caller_copies) const {
    // The gates first, even where nothing runs: a refused gate is reported as
    // such, never as a request that does not fit.
    for (const VariationalQuantumGate& gate : m_template->gates()) {
        check_cancelled();
        check_gate_qubits(gate.gate());
    }
    if (groups == 0) return;  // nothing runs
    const char* request = request_name(with_expectation);
    const std::size_t size = m_parameter->size();
    // The differentiator holds two state vectors (the state and the operator
    // applied to it) and, while it applies the operator, a copy of it with
    // real coefficients and the pass's scratch lists; each group's result
    // holds its object in the list, its values and the dimension sizes and
    // strides of its shape.
    const std::vector<Qubit> used = m_template->qubits();
    const std::size_t n = used.empty() ? 0 : std::max(used.back(), used.back() + 1);
    // A state that cannot be indexed is refused as such; any other size is
    // weighed against the memory the process can get, below.
    if (n >= 64) check_state_size(n);
    const double states = 2.0 * std::ldexp(double(sizeof(std::complex<double>)), int(n));
    const std::size_t rank = m_parameter->value_array().dims().size();
    const double per_result =
        double(with_expectation ? sizeof(ResGradientsAndExpectation) : sizeof(ResGradients)) +
        vector_bytes(size, sizeof(double)) + 2.0 * vector_bytes(rank, sizeof(std::size_t));
    const double operator_copy = double(sizeof(PauliOperator)) + operator_heap_bytes(op);
    const double copies = double(caller_copies) + 1.0;
    // The segments and circuits the sweep builds from the template.
    const AdjointWork work = adjoint_work(*m_template);
    // The gradient slots are copied once where the chain rule overflows.
    const double fixed = states + double(groups) * per_result + copies * operator_copy +
                         work.bytes + vector_bytes(size, sizeof(double));
    const auto bytes_for = [&](int team) {
        return fixed + pauli_pass_scratch_bytes(op.size(), std::size_t{1} << n, team);
    };
    const auto held = [&] {
        // The operator's share is named where it weighs (a MiB or more).
        const std::string operator_part =
            copies * operator_copy < kNamedShareBytes
                ? std::string()
                : ", " + std::to_string(caller_copies + 1) +
                      (caller_copies == 0 ? " copy" : " copies") + " of the operator of " +
                      counted(op.size(), "term");
        // The template's share is named where it weighs (a MiB or more).
        const std::string circuit_part =
            work.bytes < kNamedShareBytes
                ? std::string()
                : ", the " + counted(work.segments, "segment") + " of the circuit" +
                      (work.expanded ? " and the expanded circuit of " +
                                           counted(work.gates, "gate") +
                                           " with the transpiler's working copies of them"
                                     : "");
        return "2 state vectors of " + counted(n, "qubit") + operator_part + circuit_part +
               " and " + counted(groups, "result") + " of " + counted(size, "value");
    };
    // The team is sized to the room the request leaves; its two states are
    // reserved for it.
    check_team_memory(request, static_cast<int>(n), bytes_for, held, 2, states / 2.0);
}

VariationalQuantumCircuit::ResGradientsAndExpectation VariationalQuantumCircuit::single_request(
    const double* values, const PauliOperator& op, bool with_expectation) {
    // The request's claim on the address space lasts until it returns.
    threading::CallClaim claim;
    check_request(values, op, 1, with_expectation);
    // Binding also zeroes the gradient slots and the accumulated expectation.
    m_parameter->bind(values);
    m_differentiator.split_circuit();
    return gradients_at(op, with_expectation);
}

namespace {

void read_group(const Parameter& parameter, OrmelResult::ResGradients& slot) {
    slot.gradients() = parameter.gradients();
}

void read_group(const Parameter& parameter, OrmelResult::ResGradientsAndExpectation& slot) {
    slot.gradients() = parameter.gradients();
    slot.set_expectation(parameter.expectation());
}

}  // namespace

template <class T>
VariationalQuantumCircuit::ResN<T> VariationalQuantumCircuit::group_requests(
    const double* values, const PauliOperator& op, std::size_t groups, bool with_expectation) {
    threading::CallClaim claim;
    check_request(values, op, groups, with_expectation);
    m_differentiator.split_circuit();
    // Every result is made before the first group runs: they are what the
    // request keeps, and made between the groups' scratch space they would
    // scatter over the heap and leave it holding several times their size.
    // Each group then writes into its result without allocating.
    const std::size_t size = m_parameter->size();
    T blank;
    blank.assign(std::vector<double>(size, 0.0), m_parameter->value_array().dims());
    std::vector<T> results;
    results.reserve(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        if (g % 4096 == 0) check_cancelled();
        results.push_back(blank);
    }
    for (std::size_t g = 0; g < groups; ++g) {
        check_cancelled();
        m_parameter->bind(values + g * size);
        m_differentiator.compute_gradients(op, with_expectation);
        read_group(*m_parameter, results[g]);
    }
    return ResN<T>(std::move(results));
}

VariationalQuantumCircuit::ResGradients VariationalQuantumCircuit::get_gradients(
    const double* values, const PauliOperator& pauli_operator) {
    return single_request(values, pauli_operator, false);
}

VariationalQuantumCircuit::ResGradients VariationalQuantumCircuit::get_gradients(
    const double* values, const Hamiltonian& hamiltonian) {
    return get_gradients(values, hamiltonian.pauli_operator());
}

VariationalQuantumCircuit::ResN<VariationalQuantumCircuit::ResGradients>
VariationalQuantumCircuit::get_gradients(const double* values,
                                         const PauliOperator& pauli_operator,
                                         std::size_t groups) {
    return group_requests<ResGradients>(values, pauli_operator, groups, false);
}

VariationalQuantumCircuit::ResN<VariationalQuantumCircuit::ResGradients>
VariationalQuantumCircuit::get_gradients(const double* values, const Hamiltonian& hamiltonian,
                                         std::size_t groups) {
    return get_gradients(values, hamiltonian.pauli_operator(), groups);
}

VariationalQuantumCircuit::ResGradientsAndExpectation
VariationalQuantumCircuit::get_gradients_and_expectation(const double* values,
                                                         const PauliOperator& pauli_operator) {
    return single_request(values, pauli_operator, true);
}

VariationalQuantumCircuit::ResGradientsAndExpectation
VariationalQuantumCircuit::get_gradients_and_expectation(const double* values,
                                                         const Hamiltonian& hamiltonian) {
    return get_gradients_and_expectation(values, hamiltonian.pauli_operator());
}

VariationalQuantumCircuit::ResN<VariationalQuantumCircuit::ResGradientsAndExpectation>
VariationalQuantumCircuit::get_gradients_and_expectation(const double* values,
                                                         const PauliOperator& pauli_operator,
                                                         std::size_t groups) {
    return group_requests<ResGradientsAndExpectation>(values, pauli_operator, groups, true);
}

VariationalQuantumCircuit::ResN<VariationalQuantumCircuit::ResGradientsAndExpectation>
VariationalQuantumCircuit::get_gradients_and_expectation(const double* values,
                                                         const Hamiltonian& hamiltonian,
                                                         std::size_t groups) {
    return get_gradients_and_expectation(values, hamiltonian.pauli_operator(), groups);
}

}  // namespace Tavro3
