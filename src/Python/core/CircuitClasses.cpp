// QCircuit and QProg of pytavro3.core.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "CoreRegistration.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"

namespace py = pybind11;

namespace Tavro3 {
namespace PyCore {

namespace {

constexpr const char* kQCircuitClass = R"(
A quantum circuit: an ordered list of gates and nested circuits.

``circuit << gate`` and ``circuit << other_circuit`` append a copy and return
the circuit itself.
)";

constexpr const char* kQProgClass = R"(
A quantum program: gates, circuits and nested programs in order.
)";

}  // namespace

void register_circuits(py::module_& m) {
    const auto self_policy = py::return_value_policy::reference_internal;

    py::class_<QCircuit>(m, "QCircuit", kQCircuitClass)
        .def(py::init<>())
        .def(
            "__lshift__", [](QCircuit& c, const QGate& gate) -> QCircuit& { return c.append(gate); },
            py::arg("gate"), self_policy)
        .def(
            "__lshift__",
            [](QCircuit& c, const QCircuit& other) -> QCircuit& { return c.append(other); },
            py::arg("circuit"), self_policy)
        .def("dagger", &QCircuit::dagger, "\nThe inverse circuit (a new object).\n")
        .def(
            "control", [](QCircuit& c, const QubitVector& qubits) -> QCircuit& {
                return c.control(qubits);
            },
            py::arg("qubits"), self_policy,
            "\nAdds the qubits as controls of every node present now; returns the circuit.\n")
        .def("qubits", &QCircuit::qubits)
        .def("gates", [](const QCircuit& c) { return c.expanded_gates(false); },
             "\nThe circuit's gates as one flat list, controls and daggers applied.\n")
        .def("name", &QCircuit::name)
        .def("__len__", [](const QCircuit& c) { return c.nodes().size(); });

    py::class_<QProg>(m, "QProg", kQProgClass)
        .def(py::init<>())
        .def(py::init<const QCircuit&>(), py::arg("circuit"))
        .def(
            "__lshift__", [](QProg& p, const QGate& gate) -> QProg& { return p.append(gate); },
            py::arg("gate"), self_policy)
        .def(
            "__lshift__", [](QProg& p, const QCircuit& circuit) -> QProg& {
                return p.append(circuit);
            },
            py::arg("circuit"), self_policy)
        .def(
            "__lshift__", [](QProg& p, const QProg& program) -> QProg& {
                return p.append(program);
            },
            py::arg("program"), self_policy)
        .def("qubits", &QProg::qubits)
        .def("to_circuit", &QProg::to_circuit)
        .def("gates", [](const QProg& p) { return p.expanded_gates(false); })
        .def("name", &QProg::name)
        .def("__len__", [](const QProg& p) { return p.nodes().size(); });
}

}  // namespace PyCore
}  // namespace Tavro3
