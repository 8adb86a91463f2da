// QCircuit and QProg of pytavro3.core.
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Conversions.h"
#include "CoreRegistration.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "ReleasedGil.h"
#include "Stoppable.h"

namespace py = pybind11;

namespace Tavro3 {
namespace PyCore {

namespace {

using PyOrmel::stoppable;

constexpr const char* kQCircuitClass = R"(
A quantum circuit: an ordered list of gates and nested circuits.

``circuit << gate`` and ``circuit << other_circuit`` append a copy and return
the circuit itself.
)";

constexpr const char* kQProgClass = R"(
A quantum program: gates, circuits and nested programs in order.
)";

// Gates handed to Python between two checks for Ctrl-C and other threads' turns.
constexpr std::size_t kGatesPerTurn = 4096;

// The start of a conversion of what `holder` expands to (its gates, its
// qubits): without nesting, one object or a few per node; with nesting, any
// number.
template <class Holder>
PyConvert::ConversionStart conversion_start(const Holder& holder) {
    return PyConvert::ConversionStart(holder.nesting_depth() > 1
                                          ? std::numeric_limits<std::size_t>::max()
                                          : holder.nodes().size());
}

// The flat gate list as a Python list. The expansion holds the interpreter
// lock (the circuit may be changed by any thread that holds it) but stops on
// Ctrl-C; the gate objects are then weighed against the room (MemoryError
// with the figure when they do not fit) and made from the private copy,
// checking for Ctrl-C and letting waiting threads run every few thousand
// gates. The claim of the objects holds until the list is complete.
template <class Holder, class Expand>
py::list gates_to_python(const char* request, const Holder& holder, Expand&& expand) {
    threading::CallClaim claim;
    const PyConvert::ConversionStart start = conversion_start(holder);
    std::vector<QGate> gates = stoppable(std::forward<Expand>(expand));
    const double each = PyConvert::instance_bytes(py::type::of<QGate>(), false) +
                        PyConvert::malloc_bytes(sizeof(QGate)) + PyConvert::kListSlotBytes;
    PyConvert::check_objects(request, start, double(gates.size()) * each, [&] {
        return "the expansion of " + std::to_string(gates.size()) +
               " gates and their Python objects";
    });
    py::list out = PyConvert::new_list(gates.size());
    for (std::size_t i = 0; i < gates.size(); ++i) {
        if (i % kGatesPerTurn == kGatesPerTurn - 1) {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            PyOrmel::ReleasedGil turn;
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                        py::cast(std::move(gates[i])).release().ptr());
    }
    return out;
}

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
            [](QCircuit& c, const QCircuit& other) -> QCircuit& {
                // The copy is made before anything is appended.
                return stoppable([&]() -> QCircuit& { return c.append(QCircuit(other)); });
            },
            py::arg("circuit"), self_policy)
        .def(
            "dagger", [](const QCircuit& c) { return stoppable([&] { return c.dagger(); }); },
            "\nThe inverse circuit (a new object).\n")
        .def(
            "control", [](QCircuit& c, const QubitVector& qubits) -> QCircuit& {
                return c.control(qubits);
            },
            py::arg("qubits"), self_policy,
            "\nAdds the qubits as controls of every node present now; returns the circuit.\n")
        .def("qubits",
             [](QCircuit& c) {
                 return PyConvert::number_list("QCircuit.qubits", conversion_start(c),
                                               [&] { return c.qubits(); });
             })
        .def(
            "gates",
            [](const QCircuit& c) {
                return gates_to_python("QCircuit.gates", c,
                                       [&] { return c.expanded_gates(false); });
            },
            "\nThe circuit's gates as one flat list, controls and daggers applied.\n")
        .def("name", &QCircuit::name)
        .def("__len__", [](const QCircuit& c) { return c.nodes().size(); });

    py::class_<QProg>(m, "QProg", kQProgClass)
        .def(py::init<>())
        .def(py::init([](const QCircuit& circuit) {
                 return stoppable([&] { return QProg(circuit); });
             }),
             py::arg("circuit"))
        .def(
            "__lshift__", [](QProg& p, const QGate& gate) -> QProg& { return p.append(gate); },
            py::arg("gate"), self_policy)
        .def(
            "__lshift__", [](QProg& p, const QCircuit& circuit) -> QProg& {
                return stoppable([&]() -> QProg& { return p.append(circuit); });
            },
            py::arg("circuit"), self_policy)
        .def(
            "__lshift__", [](QProg& p, const QProg& program) -> QProg& {
                return stoppable([&]() -> QProg& { return p.append(program); });
            },
            py::arg("program"), self_policy)
        .def("qubits",
             [](QProg& p) {
                 return PyConvert::number_list("QProg.qubits", conversion_start(p),
                                               [&] { return p.qubits(); });
             })
        .def("to_circuit", [](const QProg& p) { return stoppable([&] { return p.to_circuit(); }); })
        .def("gates",
             [](const QProg& p) {
                 return gates_to_python("QProg.gates", p, [&] { return p.expanded_gates(false); });
             })
        .def("name", &QProg::name)
        .def("__len__", [](const QProg& p) { return p.nodes().size(); });
}

}  // namespace PyCore
}  // namespace Tavro3
