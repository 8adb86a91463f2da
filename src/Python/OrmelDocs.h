/*
 * Holds the docstrings of the Python class Ormel as raw strings in NumPy docstring layout: one per
 * cls.def in OrmelClass.cpp, plus the class text passed to py::class_. They are inline constexpr,
 * so every including file shares one definition. The Examples sections are written as interactive
 * sessions. The line after omc << H(0) << ... shows what the __lshift__ bindings return, the Ormel
 * itself. Overloads of one Python name, such as the three __lshift__ forms or the three Param
 * forms, each get their own text, which pybind11 joins under that name.
 */
#pragma once
// Docstrings of the Python class Ormel.

namespace Tavro3 {
namespace PyDocs {

// Passed to the py::class_ constructor, so it becomes the class docstring rather than a method's.
inline constexpr const char* kOrmelClass = R"(
Build and evaluate variational quantum circuit templates.

An ``Ormel`` stores an ansatz of fixed and parameterised gates. Parameters are
created with ``set_Param`` and ``Param``, inserted into gates, and bound later
by calling the circuit with a NumPy array or by passing parameter arrays to the
gradient and expectation methods.

Examples
--------
>>> from pytavro3.ormel import Ormel
>>> from pytavro3.core import H, RX
>>> omc = Ormel()
>>> omc.set_Param([1])
>>> omc << H(0) << RX(0, omc.Param([0], "theta"))
<pytavro3.ormel.Ormel object at 0x...>
)";

// The default stated here matches py::arg("pre_split") = true in the binding.
inline constexpr const char* kOrmelInit = R"(
Construct a new variational quantum circuit.

Parameters
----------
pre_split : bool, optional
    Whether to pre-split the circuit template. Default is True.

Examples
--------
>>> from pytavro3.ormel import Ormel
>>> omc = Ormel()
)";

// First of the three __lshift__ texts. The binding locks the circuit for the append.
inline constexpr const char* kLshiftGate = R"(
Insert a quantum gate into the variational quantum circuit.

Parameters
----------
qgate : QGate
    A gate with fixed parameters or none.

Returns
-------
Ormel
    The circuit itself.
)";

// The binding runs this append inside stoppable, so a stopped append leaves the circuit unchanged.
inline constexpr const char* kLshiftCircuit = R"(
Insert a quantum circuit into the variational quantum circuit.

Parameters
----------
qcircuit : QCircuit
    A circuit whose gates have fixed parameters or none.

Returns
-------
Ormel
    The circuit itself.
)";

inline constexpr const char* kLshiftVariationalGate = R"(
Insert a variational quantum gate into the variational quantum circuit.

Parameters
----------
vqgate : VariationalQuantumGate
    A gate whose angles are numbers or parameter expressions of this circuit.
)";

// Through .none(false) in the binding, __call__ rejects None for params before any work is done.
inline constexpr const char* kCall = R"(
Apply parameter values and generate quantum circuits.

Applies the values and returns the resulting circuits as an ``OMCResult``
object.

Parameters
----------
params : numpy.ndarray
)";

// The binding locks both self and sub_omc for the whole append.
inline constexpr const char* kAppend = R"(
Append a sub-Ormel with a placeholder map.

All gates of ``sub_omc`` are added. Only placeholders are re-mapped: an
expression parameter keeps its form while its placeholders change from those
of ``sub_omc`` to those of the current circuit.

Parameters
----------
sub_omc : Ormel
    The circuit whose gates are appended.
placeholder_map : list of tuple of (ParamExpression, ParamExpression)
    Each tuple maps a placeholder of ``sub_omc`` (first element) to one of the
    current circuit (second element).

Returns
-------
Ormel
    The current circuit with ``sub_omc`` appended.
)";

// As an example of the length rule, with mutable_parameter_total() of 2, params holds 2 values.
inline constexpr const char* kGetGradientsOne = R"(
Compute gradients of the expectation value for a single parameter set.

Parameters
----------
params : numpy.ndarray
    A 1-D array whose length must equal ``mutable_parameter_total()``.
observable : Hamiltonian
    The Hamiltonian.
diff_method : DiffMethod
    The differentiation method.

Returns
-------
ResGradients
    The gradient of the expectation value for every mutable parameter.

Raises
------
RuntimeError
    If the total number of parameters does not match
    ``mutable_parameter_total()``.
)";

// With mutable_parameter_total() of 2 and param_group_total of 3, params must hold 6 values.
inline constexpr const char* kGetGradientsN = R"(
Compute gradients of the expectation value for N parameter sets.

Parameters
----------
params : numpy.ndarray
    A 1-D array whose length must equal
    ``mutable_parameter_total() * param_group_total``.
observable : Hamiltonian
    The Hamiltonian.
param_group_total : int
    The number of parameter groups N.
diff_method : DiffMethod
    The differentiation method.

Returns
-------
ResNGradients
    The gradients of every parameter group.

Raises
------
RuntimeError
    If the total number of parameters does not match
    ``mutable_parameter_total() * param_group_total``.
)";

// Same length rule as get_gradients for one group, with the expectation value added to the result.
inline constexpr const char* kGetGradientsAndExpectationOne = R"(
Compute gradients and expectation value for a single parameter set.

Parameters
----------
params : numpy.ndarray
    A 1-D array whose length must equal ``mutable_parameter_total()``.
observable : Hamiltonian
    The Hamiltonian.
diff_method : DiffMethod
    The differentiation method.

Returns
-------
ResGradientsAndExpectation
    The expectation value and the gradient for every mutable parameter.

Raises
------
RuntimeError
    If the total number of parameters does not match
    ``mutable_parameter_total()``.
)";

// Same length rule as the N-group get_gradients: 2 parameters in 4 groups need 8 values.
inline constexpr const char* kGetGradientsAndExpectationN = R"(
Compute gradients and expectation value for N parameter sets.

Parameters
----------
params : numpy.ndarray
    A 1-D array whose length must equal
    ``mutable_parameter_total() * param_group_total``.
observable : Hamiltonian
    The Hamiltonian.
param_group_total : int
    The number of parameter groups N.
diff_method : DiffMethod
    The differentiation method.

Returns
-------
ResNResGradientsAndExpectation
    The expectation value and gradients of every parameter group.

Raises
------
RuntimeError
    If the total number of parameters does not match
    ``mutable_parameter_total() * param_group_total``.
)";

inline constexpr const char* kDisplayAnsatz = R"(
Display the structure of the variational quantum circuit ansatz.

Returns
-------
str
    A text representation of the ansatz structure.
)";

// The binding reads the sizes under the request lock and converts them to a Python list of ints.
inline constexpr const char* kGetParamDims = R"(
Get the dimension sizes of the parameter array.

Returns
-------
list of int
    The dimension sizes.
)";

// Registered before the unlabelled form, so a call without dim_label_s falls through to the
// overload documented next.
inline constexpr const char* kSetParamWithLabels = R"(
Set the dimension sizes and labels for the parameter array.

Parameters
----------
dim_size_s : list of int
    The dimension sizes.
dim_label_s : list of str
    One label per dimension.
)";

inline constexpr const char* kSetParam = R"(
Set the dimension sizes for the parameter array.

Parameters
----------
dim_size_s : list of int
    The dimension sizes.
)";

// The Raises text lists the checks behind Param. The binding itself only takes the lock and
// forwards to param_at.
inline constexpr const char* kParamIndexLabel = R"(
Create a parameter placeholder at the given indices with a label.

Parameters
----------
idxs : list of int
    A position in the parameter array.
emement_label : str
    The label to associate.

Returns
-------
ParamExpression
    The placeholder expression.

Raises
------
RuntimeError
    If idxs is empty, has the wrong dimensionality, is out of range, or the
    label is an empty string.
)";

inline constexpr const char* kParamIndex = R"(
Create a parameter placeholder at the given indices.

Parameters
----------
idxs : list of int
    A position in the parameter array.

Returns
-------
ParamExpression
    The placeholder expression.

Raises
------
RuntimeError
    If idxs is empty, has the wrong dimensionality or is out of range.
)";

// The label form, reached by a lone str, which fails both index forms.
inline constexpr const char* kParamLabel = R"(
Get a parameter placeholder by label.

Parameters
----------
emement_label : str
    The label of the element.

Returns
-------
ParamExpression
    The placeholder expression.

Raises
------
RuntimeError
    If no parameter has that label.
)";

// Read under the request lock in the binding.
inline constexpr const char* kMutableParameterTotal = R"(
Get the total number of mutable parameters.

Returns
-------
int
    The number of mutable parameters.
)";

// The binding holds the lock for both reading and converting the indices.
inline constexpr const char* kQubits = R"(
Get the qubit indices used by the circuit.

Returns
-------
list of int
    The qubit indices.
)";

}  // namespace PyDocs
}  // namespace Tavro3
