// QGate, VariationalQuantumGate and the gate factories of pytavro3.core.
#include <cstdint>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Conversions.h"
#include "CoreRegistration.h"
#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Variational/ParamExpression.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumGate.h"

namespace py = pybind11;

namespace Tavro3 {
namespace PyCore {

namespace {

using OMCParamSystem::ParamExpression;

// Builds a gate of `type` on `targets` with empty control and parameter lists. It is used here for
// S and CZ, which take no angle.
QGate fixed_gate(GateType type, const QubitVector& targets) {
    return gate_implementation().implement(type, targets, {}, {});
}

// A rotation about `type` on `target` controlled by `control`, whose angle is
// the expression: the variational gate of kind `controlled_type`.
VariationalQuantumGate controlled_rotation(GateType type, GateType controlled_type,
                                           Qubit control, Qubit target,
                                           const ParamExpression& angle) {
    // The rotation is built with `control` as its control list and a placeholder angle of 0.0. The
    // angle that counts is the expression handed to the variational gate on the next line.
    QGate gate = gate_implementation().implement(type, {target}, {control}, {0.0});
    // The variational gate holds a one-entry expression list and is tagged with `controlled_type`,
    // not with the plain rotation kind used to build it.
    return VariationalQuantumGate(gate, {angle}, controlled_type);
}

constexpr const char* kQGateClass = R"(
A quantum gate with fixed parameters.

Gates are made by the factories of this module (``H``, ``CNOT``, ``RX`` with a
number, ...).
)";

constexpr const char* kVariationalGateClass = R"(
A gate whose angles are numbers or parameter expressions.

Made by ``RX``, ``RY``, ``RZ``, ``CRX``, ``CRY`` and ``CRZ`` with a
``ParamExpression``; an ``Ormel`` binds values to its expressions.
)";

// X, Y and Z are cast to their one-qubit QGate signatures because the C++ names are overloaded,
// and the cast picks which one pybind11 binds. S and CZ go through fixed_gate instead, and CZ's
// qubit list is control then target.
void register_factories(py::module_& m) {
    m.def("H", &H, py::arg("qubit"), "\nHadamard gate on a qubit.\n");
    m.def("X", static_cast<QGate (*)(Qubit)>(&X), py::arg("qubit"), "\nPauli-X gate.\n");
    m.def("Y", static_cast<QGate (*)(Qubit)>(&Y), py::arg("qubit"), "\nPauli-Y gate.\n");
    m.def("Z", static_cast<QGate (*)(Qubit)>(&Z), py::arg("qubit"), "\nPauli-Z gate.\n");
    m.def(
        "S", [](Qubit qubit) { return fixed_gate(GateType::S, {qubit}); }, py::arg("qubit"),
        "\nPhase gate S = diag(1, i).\n");
    m.def("T", &T, py::arg("qubit"), "\nT gate = diag(1, exp(i pi/4)).\n");
    m.def("CNOT", &CNOT, py::arg("control"), py::arg("target"), "\nControlled NOT gate.\n");
    m.def(
        "CZ", [](Qubit control, Qubit target) { return fixed_gate(GateType::CZ, {control, target}); },
        py::arg("control"), py::arg("target"), "\nControlled Z gate.\n");
    m.def("SWAP", &SWAP, py::arg("first"), py::arg("second"), "\nSWAP gate.\n");

    // Rotations: a number gives a fixed gate, an expression a variational gate.
    m.def("RX", static_cast<QGate (*)(Qubit, double)>(&RX), py::arg("qubit"), py::arg("angle"),
          "\nRotation exp(-i angle X / 2) with a fixed angle.\n");
    // A second def under the same Python name adds a pybind11 overload. pybind11 chooses between
    // the two by argument type: a float or int reaches the QGate version, and a ParamExpression
    // reaches this one.
    m.def("RX", static_cast<VariationalQuantumGate (*)(Qubit, ParamExpression)>(&RX),
          py::arg("qubit"), py::arg("angle"),
          "\nRotation exp(-i angle X / 2) whose angle is a parameter expression.\n");
    m.def("RY", static_cast<QGate (*)(Qubit, double)>(&RY), py::arg("qubit"), py::arg("angle"),
          "\nRotation exp(-i angle Y / 2) with a fixed angle.\n");
    m.def("RY", static_cast<VariationalQuantumGate (*)(Qubit, ParamExpression)>(&RY),
          py::arg("qubit"), py::arg("angle"),
          "\nRotation exp(-i angle Y / 2) whose angle is a parameter expression.\n");
    m.def("RZ", static_cast<QGate (*)(Qubit, double)>(&RZ), py::arg("qubit"), py::arg("angle"),
          "\nRotation exp(-i angle Z / 2) with a fixed angle.\n");
    m.def("RZ", static_cast<VariationalQuantumGate (*)(Qubit, ParamExpression)>(&RZ),
          py::arg("qubit"), py::arg("angle"),
          "\nRotation exp(-i angle Z / 2) whose angle is a parameter expression.\n");

    // CRX, CRY and CRZ take only a ParamExpression angle. They differ only in the rotation kind
    // and the controlled kind they pass to controlled_rotation. Python's argument order is
    // control, target, angle.
    m.def(
        "CRX",
        [](Qubit control, Qubit target, const ParamExpression& angle) {
            return controlled_rotation(GateType::RX, CONTROLLED_RX, control, target, angle);
        },
        py::arg("control"), py::arg("target"), py::arg("angle"),
        "\nRX on the target, controlled by the control qubit, with an expression angle.\n");
    m.def(
        "CRY",
        [](Qubit control, Qubit target, const ParamExpression& angle) {
            return controlled_rotation(GateType::RY, CONTROLLED_RY, control, target, angle);
        },
        py::arg("control"), py::arg("target"), py::arg("angle"),
        "\nRY on the target, controlled by the control qubit, with an expression angle.\n");
    m.def(
        "CRZ",
        [](Qubit control, Qubit target, const ParamExpression& angle) {
            return controlled_rotation(GateType::RZ, CONTROLLED_RZ, control, target, angle);
        },
        py::arg("control"), py::arg("target"), py::arg("angle"),
        "\nRZ on the target, controlled by the control qubit, with an expression angle.\n");
}

// A list a gate method returns, made by PyConvert::number_list: a list the
// gate holds already, so nothing is counted before the list.
template <class Gate, class Result>
auto gate_numbers(const char* request, Result (Gate::*method)() const) {
    // The request name and the member pointer are captured by value, so the returned lambda stays
    // valid after gate_numbers returns. The inner lambda captures `gate` by reference and runs
    // only while number_list runs.
    return [request, method](const Gate& gate) {
        return PyConvert::number_list(request, PyConvert::ConversionStart(0),
                                      [&] { return (gate.*method)(); });
    };
}

}  // namespace

// gate_type is exposed as the raw GateType value cast to int32, so Python compares it with
// integers. Each list method passes its own request name to number_list through gate_numbers.
void register_gates(py::module_& m) {
    py::class_<QGate>(m, "QGate", kQGateClass)
        .def("name", &QGate::name)
        .def("gate_type", [](const QGate& g) { return static_cast<std::int32_t>(g.gate_type()); })
        .def("target_qubits", gate_numbers("QGate.target_qubits", &QGate::target_qubits))
        .def("control_qubits", gate_numbers("QGate.control_qubits", &QGate::control_qubits))
        .def("qubits", gate_numbers("QGate.qubits", &QGate::qubits))
        .def("parameters", gate_numbers("QGate.parameters", &QGate::parameters))
        .def("is_dagger", &QGate::is_dagger)
        .def("dagger", &QGate::dagger, "\nA copy with the dagger flag toggled.\n")
        .def(
            "control", [](const QGate& g, const QubitVector& controls) { return g.control(controls); },
            py::arg("controls"), "\nA copy whose control list is replaced by `controls`.\n")
        .def(
            "matrix", [](const QGate& g) { return g.matrix(false); },
            "\nThe gate's own unitary, without controls and dagger.\n");

    // Deliberately not derived from QGate and not convertible from it, so that
    // an overload taking a QGate never accepts a variational gate or the reverse.
    py::class_<VariationalQuantumGate>(m, "VariationalQuantumGate", kVariationalGateClass)
        .def("gate_type",
             [](const VariationalQuantumGate& g) {
                 // This is the same int32 cast as QGate.gate_type, so both classes report kinds on
                 // one integer scale.
                 return static_cast<std::int32_t>(g.gate_type());
             })
        .def("qubits", gate_numbers("VariationalQuantumGate.qubits", &VariationalQuantumGate::qubits))
        .def("is_variational", &VariationalQuantumGate::is_variational)
        .def("__str__", [](const VariationalQuantumGate& g) { return g.to_string(8); });

    // The factories are registered after both classes they return, so their generated signatures
    // can name those classes as Python types.
    register_factories(m);
}

}  // namespace PyCore
}  // namespace Tavro3
