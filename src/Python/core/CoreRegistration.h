#pragma once
// Registration of the Python classes and factories of pytavro3.core.
#include <pybind11/pybind11.h>

namespace Tavro3 {
namespace PyCore {

// QGate, VariationalQuantumGate and the gate factories.
void register_gates(pybind11::module_& m);
// QCircuit and QProg.
void register_circuits(pybind11::module_& m);
// QuantumError and NoiseModel.
void register_noise(pybind11::module_& m);

}  // namespace PyCore
}  // namespace Tavro3
