/*
 * Holds the docstrings of the Python class OMCResult, each a raw string in NumPy docstring layout
 * that OMCResultClass.cpp passes to one cls.def. They are inline constexpr, so every file
 * including the header shares one definition. Names ending in Noise go with the overloads that
 * take shots and model, and the plain names go with the short overloads. pybind11 joins the
 * docstrings of all overloads of one name, with their signatures, into a single help text.
 */
#pragma once
// Docstrings of the Python class OMCResult.

namespace Tavro3 {
namespace PyDocs {

// Used for the no-argument constructor.
inline constexpr const char* kOMCResultInit = R"(
Construct a new OMCResult.

This class stores and manages a collection of ``QCircuit`` objects generated
by an ``Ormel``.
)";

// For circuits. The binding returns a new list whose elements refer to the stored circuits, so
// changing an element changes the stored circuit.
inline constexpr const char* kCircuits = R"(
Get the internal list of quantum circuits.

Returns
-------
list of QCircuit
    The stored circuits.
)";

// Shared by at and qcircuit_at. The binding returns a copy, as the text says.
inline constexpr const char* kQCircuitAt = R"(
Get a QCircuit at the specified index.

Parameters
----------
idxs : list of int
    The multi-dimensional index of the desired circuit.

Returns
-------
QCircuit
    A copy of the circuit at that index.
)";

inline constexpr const char* kQProgAt = R"(
Get a QProg at the specified index.

Parameters
----------
idxs : list of int
    The multi-dimensional index of the desired circuit.

Returns
-------
QProg
    A new program holding a copy of the circuit at that index.
)";

// For expval_at. The name idxs here must match py::arg in the binding, since Python callers can
// pass it by keyword.
inline constexpr const char* kExpvalAt = R"(
Calculate the expectation value of a QCircuit at the specified index.

Parameters
----------
idxs : list of int
    The multi-dimensional index of the circuit.

Returns
-------
float
    The expectation value stored for that circuit by the last evaluation over
    all circuits.
)";

// The defaults 4 and "CPU" written here repeat the py::arg defaults of the binding and must be
// changed together with them.
inline constexpr const char* kExpvalHamiltonianNoise = R"(
Calculate expectation values of a Hamiltonian for all circuits.

Parameters
----------
hamiltonian : Hamiltonian
    The Hamiltonian.
shots : int
    The number of measurements.
model : NoiseModel
    The noise model applied during simulation.
used_threads : int, optional
    The number of threads. Default is 4.
backend : str, optional
    "CPU" or "GPU". Default is "CPU".

Returns
-------
list of float
    One expectation value per circuit.
)";

// The binding of this short form passes 1 shot and a default NoiseModel, which the text leaves
// unsaid.
inline constexpr const char* kExpvalHamiltonian = R"(
Calculate expectation values of a Hamiltonian for all circuits.

Parameters
----------
hamiltonian : Hamiltonian
    The Hamiltonian.
used_threads : int, optional
    The number of threads. Default is 4.
backend : str, optional
    "CPU" or "GPU". Default is "CPU".

Returns
-------
list of float
    One expectation value per circuit.
)";

inline constexpr const char* kExpvalPauliOperatorNoise = R"(
Calculate expectation values of a Pauli operator for all circuits.

Parameters
----------
pauli_operator : PauliOperator
    The Pauli operator.
shots : int
    The number of measurements.
model : NoiseModel
    The noise model applied during simulation.
used_threads : int, optional
    The number of threads. Default is 4.
backend : str, optional
    "CPU" or "GPU". Default is "CPU".

Returns
-------
list of float
    One expectation value per circuit.
)";

inline constexpr const char* kExpvalPauliOperator = R"(
Calculate expectation values of a Pauli operator for all circuits.

Parameters
----------
pauli_operator : PauliOperator
    The Pauli operator.
used_threads : int, optional
    The number of threads. Default is 4.
backend : str, optional
    "CPU" or "GPU". Default is "CPU".

Returns
-------
list of float
    One expectation value per circuit.
)";

// For the one-circuit overloads. The parameter is named idx_s here and in those bindings, while
// at, qprog_at and expval_at call theirs idxs.
inline constexpr const char* kExpvalHamiltonianAtNoise = R"(
Calculate expectation value of specific Hamiltonian terms.

Parameters
----------
hamiltonian : Hamiltonian
    The Hamiltonian.
idx_s : list of int
    The multi-dimensional index of the circuit.
shots : int
    The number of measurements.
model : NoiseModel
    The noise model applied during simulation.
used_threads : int, optional
    The number of threads. Default is 4.
backend : str, optional
    "CPU" or "GPU". Default is "CPU".

Returns
-------
float
    The expectation value of the circuit at that index.
)";

inline constexpr const char* kExpvalHamiltonianAt = R"(
Calculate expectation value of specific Hamiltonian terms.

Parameters
----------
hamiltonian : Hamiltonian
    The Hamiltonian.
idx_s : list of int
    The multi-dimensional index of the circuit.
used_threads : int, optional
    The number of threads. Default is 4.
backend : str, optional
    "CPU" or "GPU". Default is "CPU".

Returns
-------
float
    The expectation value of the circuit at that index.
)";

inline constexpr const char* kExpvalPauliOperatorAtNoise = R"(
Calculate expectation value of specific Pauli operator terms.

Parameters
----------
pauli_operator : PauliOperator
    The Pauli operator.
idx_s : list of int
    The multi-dimensional index of the circuit.
shots : int
    The number of measurements.
model : NoiseModel
    The noise model applied during simulation.
used_threads : int, optional
    The number of threads. Default is 4.
backend : str, optional
    "CPU" or "GPU". Default is "CPU".

Returns
-------
float
    The expectation value of the circuit at that index.
)";

// For the short one-circuit Pauli operator form, which, like the short Hamiltonian one, passes 1
// shot and a default NoiseModel.
inline constexpr const char* kExpvalPauliOperatorAt = R"(
Calculate expectation value of specific Pauli operator terms.

Parameters
----------
pauli_operator : PauliOperator
    The Pauli operator.
idx_s : list of int
    The multi-dimensional index of the circuit.
used_threads : int, optional
    The number of threads. Default is 4.
backend : str, optional
    "CPU" or "GPU". Default is "CPU".

Returns
-------
float
    The expectation value of the circuit at that index.
)";

}  // namespace PyDocs
}  // namespace Tavro3
