// Boundary bodies of pytavro3.ormel (see Boundary.h).
#include "Boundary.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>

#include "Concurrency.h"
#include "Conversions.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/GateQubits.h"
#include "Core/QuantumMachine/CallClaims.h"
#include "Variational/Expectation.h"
#include "Variational/ExpectationMemory.h"
#include "Variational/FiniteValues.h"
#include "Variational/MemoryBudget.h"

namespace py = pybind11;

namespace Tavro3 {
namespace PyOrmel {

namespace {

constexpr const char* kGetGradients = "Ormel.get_gradients";
constexpr const char* kGetGradientsAndExpectation = "Ormel.get_gradients_and_expectation";

[[noreturn]] void refuse_total(const char* method) {
    throw std::runtime_error(std::string(method) +
                             " : total of params should be same with total of parameter which "
                             "self used.");
}

// The expected element count: the parameter total, times the group count for
// the batched forms. A product that does not fit in 64 bits matches no count.
bool count_matches(std::size_t count, std::size_t total, std::size_t groups) {
    std::size_t expected = 0;
    if (__builtin_mul_overflow(total, groups, &expected)) return false;
    return count == expected;
}

// Python's warnings.warn with one str argument: category UserWarning,
// attributed to the caller's line, subject to the warnings filters. An
// exception raised by it ends the request.
void warn_not_one_dimensional(const char* method) {
    const std::string text = std::string(method) +
                             " : The input parameter A is not a one-dimensional array." +
                             std::string(25, ' ') +
                             "The elements of A will be processed in row-major order.";
    const int failed = PyOrmel::run_python_code(
        [&] { return PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1); });
    if (failed) throw py::error_already_set();
}

// Notes, for the figure a refusal names, what the entry holds of the values
// before the request's checks, beyond their allowance for the entry: the
// array the binding converted them to and the copy made of it (a float64
// array of the caller's is not converted, and then counted once too often).
void note_entry_values(const std::vector<double>& values) {
    if (threading::Claim* claim = threading::detail::claim_of_this_thread())
        claim->entry_bytes = 2.0 * double(values.size()) * sizeof(double);
}

// Steps shared by the gradient bodies: the element-count check, the values
// (NaN, from a None in the array, and infinities are refused), then the
// warning for two or more dimensions. The warning can run user code (filters,
// display hooks), so the parameter total is read again afterwards and a
// changed circuit is refused.
void check_params(VariationalQuantumCircuit& circuit, const ParamArray& params,
                    const char* method, std::size_t groups) {
    const auto count = static_cast<std::size_t>(params.size());
    const std::size_t total = circuit.mutable_parameter_total();
    if (!count_matches(count, total, groups)) refuse_total(method);
    check_finite_values(params.data(), count, method);
    if (params.ndim() >= 2) {
        warn_not_one_dimensional(method);
        if (circuit.mutable_parameter_total() != total) refuse_total(method);
    }
}

// The element-count check once more, under the circuit's request lock: another
// thread may have reshaped the parameter since the values were taken.
void check_count(const VariationalQuantumCircuit& circuit, std::size_t count, const char* method,
                 std::size_t groups) {
    if (!count_matches(count, circuit.mutable_parameter_total(), groups)) refuse_total(method);
}

// The values in row-major order, copied: the native call runs without the GIL,
// while other threads may change the array. The copy's data pointer is never
// null, also for an empty array. A copy larger than the memory the process
// can get is refused before it is made.
std::vector<double> values_of(const ParamArray& params, const char* method) {
    const auto count = static_cast<std::size_t>(params.size());
    check_memory_for(method, double(count) * double(sizeof(double)), [&] {
        return "a copy of " + std::to_string(count) + " parameter values";
    });
    std::vector<double> values;
    values.reserve(std::max<std::size_t>(1, static_cast<std::size_t>(params.size())));
    values.assign(params.data(), params.data() + params.size());
    return values;
}

std::vector<std::size_t> shape_of(const ParamArray& params) {
    std::vector<std::size_t> shape;
    shape.reserve(static_cast<std::size_t>(params.ndim()));
    for (py::ssize_t i = 0; i < params.ndim(); ++i)
        shape.push_back(static_cast<std::size_t>(params.shape(i)));
    return shape;
}

// Index checks of Ormel.Param, in order: not empty, one index per dimension,
// each index inside its dimension.
void check_param_indices(VariationalQuantumCircuit& circuit,
                         const std::vector<std::size_t>& idxs) {
    if (idxs.empty())
        throw std::runtime_error("Error. Ormel.Param : idxs shouldn't be without data.");
    const std::vector<std::size_t> dims = circuit.get_Param_dims();
    if (idxs.size() != dims.size())
        throw std::runtime_error(
            "Error. Ormel.Param : the dims of idxs should be same with the parameter.");
    for (std::size_t i = 0; i < idxs.size(); ++i) {
        if (idxs[i] >= dims[i]) {
            const std::string n = std::to_string(i);
            throw std::runtime_error("Error. Ormel.Param : the " + n +
                                     "th idx out of the range of the parameter's " + n +
                                     "th dim .Please check.");
        }
    }
}

// The qubits of the states a request on `circuit` works on, as a callable to
// be asked while holding the circuit's request mutex.
auto state_qubits(const VariationalQuantumCircuit& circuit) {
    return [&circuit] {
        const std::vector<Qubit> qubits = circuit.qubits();
        return qubits.empty() ? 0 : static_cast<int>(qubits.back() + 1);
    };
}

// The same for a program (a private copy: its qubit cache may be refreshed).
auto state_qubits(QProg& program) {
    return [&program] { return static_cast<int>(program.qubit_count()); };
}

}  // namespace

OrmelResultOld call_circuit(VariationalQuantumCircuit& circuit, const ParamArray& params) {
    const std::vector<double> values = values_of(params, "Ormel.__call__");
    const std::vector<std::size_t> shape = shape_of(params);
    return run_released(circuit.parameter()->request_mutex(), state_qubits(circuit),
                        [&] { return circuit(values.data(), shape); });
}

ResGradients get_gradients(VariationalQuantumCircuit& circuit, const ParamArray& params,
                           const Hamiltonian& observable, DiffMethod diff_method) {
    (void)diff_method;  // the one method there is: adjoint differentiation
    threading::CallClaim claim;  // the request's claim, until it returns
    check_params(circuit, params, kGetGradients, 1);
    const std::vector<double> values = values_of(params, kGetGradients);
    note_entry_values(values);
    circuit.check_gradient_memory(observable.pauli_operator(), 1, false, 1);
    const PauliOperator op = observable.pauli_operator();
    return run_released(circuit.parameter()->request_mutex(), state_qubits(circuit), [&] {
        check_count(circuit, values.size(), kGetGradients, 1);
        return circuit.get_gradients(values.data(), op);
    });
}

ResN<ResGradients> get_gradients(VariationalQuantumCircuit& circuit, const ParamArray& params,
                                 const Hamiltonian& observable, std::size_t param_group_total,
                                 DiffMethod diff_method) {
    (void)diff_method;
    threading::CallClaim claim;  // the request's claim, until it returns
    check_params(circuit, params, kGetGradients, param_group_total);
    const std::vector<double> values = values_of(params, kGetGradients);
    note_entry_values(values);
    circuit.check_gradient_memory(observable.pauli_operator(), param_group_total, false, 1);
    const PauliOperator op = observable.pauli_operator();
    return run_released(circuit.parameter()->request_mutex(), state_qubits(circuit), [&] {
        check_count(circuit, values.size(), kGetGradients, param_group_total);
        return circuit.get_gradients(values.data(), op, param_group_total);
    });
}

ResGradientsAndExpectation get_gradients_and_expectation(VariationalQuantumCircuit& circuit,
                                                         const ParamArray& params,
                                                         const Hamiltonian& observable,
                                                         DiffMethod diff_method) {
    (void)diff_method;
    threading::CallClaim claim;  // the request's claim, until it returns
    check_params(circuit, params, kGetGradientsAndExpectation, 1);
    const std::vector<double> values = values_of(params, kGetGradientsAndExpectation);
    note_entry_values(values);
    circuit.check_gradient_memory(observable.pauli_operator(), 1, true, 1);
    const PauliOperator op = observable.pauli_operator();
    return run_released(circuit.parameter()->request_mutex(), state_qubits(circuit), [&] {
        check_count(circuit, values.size(), kGetGradientsAndExpectation, 1);
        return circuit.get_gradients_and_expectation(values.data(), op);
    });
}

ResN<ResGradientsAndExpectation> get_gradients_and_expectation(
    VariationalQuantumCircuit& circuit, const ParamArray& params, const Hamiltonian& observable,
    std::size_t param_group_total, DiffMethod diff_method) {
    (void)diff_method;
    threading::CallClaim claim;  // the request's claim, until it returns
    check_params(circuit, params, kGetGradientsAndExpectation, param_group_total);
    const std::vector<double> values = values_of(params, kGetGradientsAndExpectation);
    note_entry_values(values);
    circuit.check_gradient_memory(observable.pauli_operator(), param_group_total, true, 1);
    const PauliOperator op = observable.pauli_operator();
    return run_released(circuit.parameter()->request_mutex(), state_qubits(circuit), [&] {
        check_count(circuit, values.size(), kGetGradientsAndExpectation, param_group_total);
        return circuit.get_gradients_and_expectation(values.data(), op, param_group_total);
    });
}

ParamExpression param_at(VariationalQuantumCircuit& circuit, const std::vector<std::size_t>& idxs,
                         const std::string& emement_label) {
    check_param_indices(circuit, idxs);
    if (emement_label.empty())
        throw std::runtime_error(
            "Error. Ormel.Param : Can't set '' as label to a data element in the parameter");
    return circuit.Param(idxs, emement_label);
}

ParamExpression param_at(VariationalQuantumCircuit& circuit,
                         const std::vector<std::size_t>& idxs) {
    check_param_indices(circuit, idxs);
    return circuit.Param(idxs);
}

ParamExpression param_by_label(VariationalQuantumCircuit& circuit,
                               const std::string& emement_label) {
    try {
        return circuit.Param(emement_label);
    } catch (const std::exception&) {
        throw std::runtime_error("Error. Ormel.Param : not found a data with label '" +
                                 emement_label + "' in the parameter");
    }
}

namespace {

// The program of one circuit of a result, copied with the GIL held (other
// threads may change the result's circuits) and stoppable by Ctrl-C. Refused
// before the copy when the evaluation of `op`, with this copy and the
// request's copy of the operator (`operator_copies`: 1 while the request has
// yet to make it, 0 once it holds it), would need more memory than the
// process can get.
QProg program_of(QCircuit& circuit, const PauliOperator& op, std::size_t shots,
                 const NoiseModel& model, std::size_t operator_copies) {
    try {
        CancellationScope scope(&python_signal_raised);
        check_expectation_memory(circuit, op, shots, model, 1, operator_copies);
        return QProg(circuit);
    } catch (const Cancelled&) {
        raise_cancelled();
    }
}

// The `count` circuits from `first` on, checked with the GIL held and
// stoppable by Ctrl-C before the first is evaluated or weighed: a gate whose
// qubit list is refused in any of them stops the call before any evaluation,
// and is reported as such rather than as a request that does not fit.
void check_circuits(const QCircuit* first, std::size_t count) {
    try {
        CancellationScope scope(&python_signal_raised);
        for (std::size_t k = 0; k < count; ++k) check_gate_qubits(first[k]);
    } catch (const Cancelled&) {
        raise_cancelled();
    }
}

}  // namespace

// The evaluations run with the GIL released on copies of the operator, the
// model and the circuit being evaluated: each circuit is copied, with the GIL,
// only when its turn comes, so a request holds one circuit besides the result
// whatever the result's size. Only the stored values are written back, with
// the GIL, once every circuit has been evaluated.
py::typing::List<double> expval_all(OrmelResultOld& result, const Hamiltonian& hamiltonian,
                               std::size_t shots, const NoiseModel& model,
                               std::size_t used_threads, const std::string& backend) {
    return expval_all(result, hamiltonian.pauli_operator(), shots, model, used_threads, backend);
}

py::typing::List<double> expval_all(OrmelResultOld& result, const PauliOperator& pauli_operator,
                               std::size_t shots, const NoiseModel& model,
                               std::size_t used_threads, const std::string& backend) {
    // The operator is copied once the first circuit's check has counted the
    // copy: copied first, it was counted twice (as held and as still to come).
    threading::CallClaim claim;  // each evaluation's claim, until the next one's check
    check_circuits(result.circuits().data(), result.circuits().size());
    std::optional<PauliOperator> op;
    const NoiseModel noise = model;
    std::vector<double> values(result.circuits().size(), 0.0);
    for (std::size_t k = 0; k < values.size() && k < result.circuits().size(); ++k) {
        QProg program = program_of(result.circuits()[k], op ? *op : pauli_operator, shots, noise,
                                   op ? 0 : 1);
        if (!op) op.emplace(pauli_operator);
        values[k] = run_released(state_qubits(program), [&] {
            return expectation_with_backend(program, *op, shots, noise, used_threads, backend);
        });
    }
    // The list is made, weighed, before the values are stored: a refused
    // list leaves the result as it was.
    const PyConvert::ConversionStart start(0);  // nothing made before the check
    py::typing::List<double> list(PyConvert::checked_value("expectation", start, values, [&] {
        return std::to_string(values.size()) + " expectation values as Python floats";
    }));
    result.set_expectation_values(values);
    return list;
}

double expval_one(OrmelResultOld& result, const Hamiltonian& hamiltonian,
                  const std::vector<std::size_t>& idx_s, std::size_t shots,
                  const NoiseModel& model, std::size_t used_threads, const std::string& backend) {
    return expval_one(result, hamiltonian.pauli_operator(), idx_s, shots, model, used_threads,
                      backend);
}

double expval_one(OrmelResultOld& result, const PauliOperator& pauli_operator,
                  const std::vector<std::size_t>& idx_s, std::size_t shots,
                  const NoiseModel& model, std::size_t used_threads, const std::string& backend) {
    threading::CallClaim claim;  // the evaluation's claim, until it returns
    QCircuit& circuit = result.qcircuit_at(idx_s);
    check_circuits(&circuit, 1);
    QProg program = program_of(circuit, pauli_operator, shots, model, 1);
    const PauliOperator op = pauli_operator;
    const NoiseModel noise = model;
    return run_released(state_qubits(program), [&] {
        return expectation_with_backend(program, op, shots, noise, used_threads, backend);
    });
}

}  // namespace PyOrmel
}  // namespace Tavro3
