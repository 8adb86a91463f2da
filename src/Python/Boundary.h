#pragma once
// The bodies that run between the binding layer's argument conversion and the
// native call: the parameter array, element-count checks, the one warning,
// the index and label checks of Ormel.Param and the short expectation forms.
// The long native calls run with the GIL released, on copies of their inputs,
// and stop with KeyboardInterrupt on Ctrl-C (see Concurrency.h).
#include <cstddef>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "Core/Noise/NoiseModel.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Hamiltonian/PauliOperator.h"
#include "Variational/DiffMethod.h"
#include "Variational/OrmelResultOld.h"
#include "Variational/ParamExpression.h"
#include "Variational/Results.h"
#include "Variational/VariationalQuantumCircuit.h"

namespace Tavro3 {
namespace PyOrmel {

// A parameter array as the native code reads it: float64 in row-major order.
// A C-ordered float64 array is used in place; anything else NumPy converts
// (forced cast) into a new C-ordered float64 array.
using ParamArray =
    pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

using OMCParamSystem::ParamExpression;
using OrmelResult::ResGradients;
using OrmelResult::ResGradientsAndExpectation;
using OrmelResult::ResN;

// Ormel.__call__: one circuit per batch row.
OrmelResultOld call_circuit(VariationalQuantumCircuit& circuit, const ParamArray& params);

// The gradient bodies, one parameter set and `param_group_total` sets.
ResGradients get_gradients(VariationalQuantumCircuit& circuit, const ParamArray& params,
                           const Hamiltonian& observable, DiffMethod diff_method);
ResN<ResGradients> get_gradients(VariationalQuantumCircuit& circuit, const ParamArray& params,
                                 const Hamiltonian& observable, std::size_t param_group_total,
                                 DiffMethod diff_method);
ResGradientsAndExpectation get_gradients_and_expectation(VariationalQuantumCircuit& circuit,
                                                         const ParamArray& params,
                                                         const Hamiltonian& observable,
                                                         DiffMethod diff_method);
ResN<ResGradientsAndExpectation> get_gradients_and_expectation(
    VariationalQuantumCircuit& circuit, const ParamArray& params, const Hamiltonian& observable,
    std::size_t param_group_total, DiffMethod diff_method);

// Ormel.Param with an index and a label, with an index, with a label.
ParamExpression param_at(VariationalQuantumCircuit& circuit, const std::vector<std::size_t>& idxs,
                         const std::string& emement_label);
ParamExpression param_at(VariationalQuantumCircuit& circuit, const std::vector<std::size_t>& idxs);
ParamExpression param_by_label(VariationalQuantumCircuit& circuit,
                               const std::string& emement_label);

// OMCResult expectation forms: with shots and a model (a copy of the caller's
// model is used), and the short forms (one shot, an empty model).
// The forms over every circuit return the values as a list of floats, made
// (and weighed, see Conversions.h) before the values are stored.
pybind11::typing::List<double> expval_all(OrmelResultOld& result, const Hamiltonian& hamiltonian,
                                          std::size_t shots, const NoiseModel& model,
                                          std::size_t used_threads, const std::string& backend);
pybind11::typing::List<double> expval_all(OrmelResultOld& result,
                                          const PauliOperator& pauli_operator, std::size_t shots,
                                          const NoiseModel& model, std::size_t used_threads,
                                          const std::string& backend);
double expval_one(OrmelResultOld& result, const Hamiltonian& hamiltonian,
                  const std::vector<std::size_t>& idx_s, std::size_t shots,
                  const NoiseModel& model, std::size_t used_threads, const std::string& backend);
double expval_one(OrmelResultOld& result, const PauliOperator& pauli_operator,
                  const std::vector<std::size_t>& idx_s, std::size_t shots,
                  const NoiseModel& model, std::size_t used_threads, const std::string& backend);

}  // namespace PyOrmel
}  // namespace Tavro3
