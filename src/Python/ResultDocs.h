#pragma once
// Docstrings of the parameter, result and enumeration classes of pytavro3.ormel.

namespace Tavro3 {
namespace PyDocs {

// The class docstring of Parameter; no constructor is bound, which matches the note that instances
// come from an Ormel.
inline constexpr const char* kParameterClass = R"(
Descriptor for a variational circuit parameter.

This object represents one mutable parameter slot or a slice of a parameter
tensor used by ``Ormel.Param``. Users normally create instances through an
``Ormel`` rather than constructing this class directly.

See Also
--------
Ormel.Param : Create a parameter placeholder for a variational gate.
)";

inline constexpr const char* kParameterSize = R"(
Return the number of scalar values represented by this parameter object.

Returns
-------
int
    The parameter size.
)";

inline constexpr const char* kResGradientsClass = R"(
Gradient values for one variational-parameter assignment.

This object stores the derivative of an expectation value with respect to each
mutable parameter of an ``Ormel``. ``gradients()`` gives them as a flat list
and ``at(...)`` gives one gradient by flat or tensor index.
)";

// The section names idx_s, as py::arg does, so a keyword call at(idx_s=[...]) matches what the
// docs show.
inline constexpr const char* kAtMultiIndex = R"(
Get a gradient value by multi-dimensional index.

A mutable parameter placed with ``Ormel.Param`` at the multi-index
[idx_dim0, idx_dim1, ..., idx_dimn] has its gradient at ``at`` with the same
list.

Parameters
----------
idx_s : list of int
    The multi-dimensional index.

Returns
-------
float
    The gradient value at that index.
)";

// Shares the name at with the multi-index form; pybind11 lists both docstrings under the
// overloaded signatures.
inline constexpr const char* kAtFlat = R"(
Get a gradient value by flat index.

For a parameter array ``[val_0, val_1, ..., val_n]``, ``at(i)`` is the
gradient of ``val_i``.

Parameters
----------
idx : int
    A flat index into the parameter array.

Returns
-------
float
    The gradient value at that index.
)";

// Used by gradients() of both ResGradients and ResGradientsAndExpectation.
inline constexpr const char* kGradients = R"(
Get all gradient values.

For parameter values ``[val_0, ..., val_n]`` the list is
``[gradient_0, ..., gradient_n]``.

Returns
-------
list of float
    The gradient values.
)";

// Only ResGradients binds __len__ with this text; ResGradientsAndExpectation has no length.
inline constexpr const char* kResGradientsLen = R"(
Return the number of gradient values.

Returns
-------
int
    The size of the gradient array, equal to the number of mutable parameters.
)";

inline constexpr const char* kResNGradientsClass = R"(
Gradient batches for multiple parameter assignments.

This container is returned when the same ansatz is evaluated for N parameter
vectors; each item is a ``ResGradients`` for one vector.
)";

inline constexpr const char* kResNGradientsLen = R"(
Return the total number of gradient groups (N).

Returns
-------
int
    The number of gradient groups.
)";

// The returned ResGradients is a new object built from the batch item.
inline constexpr const char* kResNGradientsAt = R"(
Get all gradient values for a specific parameter group.

N parameter sets give N circuits and N gradient sets; ``at(idx)`` retrieves
those of the idx-th set.

Parameters
----------
idx : int
    The index of the parameter group (0-based).

Returns
-------
ResGradients
    The gradients of that parameter group.
)";

// The nested types match the py::typing annotation in the binding, list[list[float]].
inline constexpr const char* kResNGradientsData = R"(
Get all gradient data as nested lists.

Returns
-------
list of list of float
    Each inner list holds the gradient values of one parameter set.
)";

inline constexpr const char* kDiffMethodClass = R"(
Differentiation methods available for variational circuit gradients.

This enum is passed to gradient APIs such as
``Ormel.get_gradients`` and ``Ormel.get_gradients_and_expectation``.
    )";

// A plain one-line literal with no leading newline, passed as the docstring of the enum value.
inline constexpr const char* kAdjointDiff =
    "Adjoint differentiation method. See 'Efficient calculation of gradients in classical "
    "simulations of variational quantum algorithms' for the method.";

inline constexpr const char* kResGradientsAndExpectationClass = R"(
Expectation value and gradients for one parameter assignment.

This is the common result of evaluating a variational circuit against one
Hamiltonian: it holds the scalar expectation value and the gradient vector over
all mutable parameters.
)";

// When data() weighs the tuple, it counts as 1 + n values, n being the number of gradients.
inline constexpr const char* kResGradientsAndExpectationData = R"(
Get internal data as a tuple of expectation value and gradient list.

Returns
-------
tuple of (float, list of float)
    The expectation value and the gradient values.
)";

inline constexpr const char* kExpectationVal = R"(
Get the expectation value.

Returns
-------
float
    The expectation value.
)";

inline constexpr const char* kResNResGradientsAndExpectationClass = R"(
Batched expectation values and gradients.

This container holds one ``ResGradientsAndExpectation`` per parameter
assignment, for optimizers or sweeps that evaluate one ansatz over many
candidate parameter vectors.
)";

inline constexpr const char* kResNResGradientsAndExpectationAt = R"(
Get gradients and expectation value for a specific parameter group.

Parameters
----------
idx : int
    The group index (0-based).

Returns
-------
ResGradientsAndExpectation
    The expectation value and gradients of that parameter group.
)";

inline constexpr const char* kResNResGradientsAndExpectationLen = R"(
Return the total number of gradient and expectation groups (N).

Returns
-------
int
    The number of groups.
)";

// Each tuple counts as 1 + n values in the weighing, n being its number of gradients.
inline constexpr const char* kResNResGradientsAndExpectationData = R"(
Get all gradient and expectation data as a list of tuples.

Returns
-------
list of tuple of (float, list of float)
    Each tuple holds the expectation value and the gradient list of one
    parameter set.
)";

}  // namespace PyDocs
}  // namespace Tavro3
