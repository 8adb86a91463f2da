// Module entry of pytavro3.ormel. PYBIND11_MODULE provides PyInit_ormel: the
// interpreter version check, the shared registry of bound types, module
// creation and the translation of failures in the body into ImportError. The
// body registers the classes, then imports pytavro3.core.
#include <pybind11/pybind11.h>

#include "Conversions.h"
#include "Registration.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc = R"(
Variational Quantum Circuit (OMC) module for Tavro3.

This module provides tools for constructing and optimizing variational quantum
circuits, including gradient computation via the adjoint differentiation
method. The key classes are ``Ormel``, for building circuit ansatzes with
mutable parameters, and ``OMCResult``, for managing generated quantum circuits,
with the result containers ``ResGradients``, ``ResNGradients``,
``ResGradientsAndExpectation`` and ``ResNResGradientsAndExpectation`` for
gradient and expectation values. ``ParamExpression`` represents symbolic
parameter expressions that support arithmetic.

Typical usage: create an ``Ormel``, set the parameter dimensions with
``set_Param``, insert parameterised gates using ``Param`` placeholders, then
compute gradients with ``get_gradients`` or ``get_gradients_and_expectation``.

Examples
--------
>>> from pytavro3.ormel import Ormel, DiffMethod
>>> from pytavro3.hamiltonian import Hamiltonian
>>> from pytavro3.core import H, RX, RY, CNOT, X
>>> import numpy as np
>>> omc = Ormel()
>>> omc.set_Param([2])
>>> omc << H(0)
>>> omc << RX(1, omc.Param([0], "theta"))
>>> omc << RY(0, omc.Param([1], "phi"))
>>> ham = Hamiltonian(pauli_with_coef_s={"X0 Z1": 1.0})
>>> params = np.array([0.5, 1.2])
>>> res = omc.get_gradients_and_expectation(params, ham, DiffMethod.ADJOINT_DIFF)
>>> print(res.expectation_val())
>>> print(res.gradients())
)";

}  // namespace

PYBIND11_MODULE(ormel, m) {
    using namespace Tavro3::PyOrmel;
    m.doc() = kModuleDoc;
    Tavro3::PyConvert::make_exception_state();
    register_parameter(m);
    register_res_gradients(m);
    register_res_n_gradients(m);
    register_diff_method(m);
    register_res_gradients_and_expectation(m);
    register_res_n_res_gradients_and_expectation(m);
    register_ormel(m);
    register_omc_result(m);
    register_param_expression(m);
    // OMCResult returns circuits and programs, whose Python types the core
    // module registers: without it those results could not be converted.
    // pytavro3.core imports no other module, so this makes no cycle. The
    // Hamiltonian types only ever arrive as arguments, already registered by
    // whoever made them.
    py::module_::import("pytavro3.core");
}
