// Python class OMCResult: the circuits of one Ormel call and their
// expectation values.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "Boundary.h"
#include "Conversions.h"
#include "Core/QuantumCircuit/QProg.h"
#include "OMCResultDocs.h"
#include "Registration.h"
#include "Stoppable.h"

namespace py = pybind11;

namespace Tavro3 {
namespace PyOrmel {

// Binds OrmelResultOld as the Python class OMCResult on module m. Every method is a lambda or
// member pointer that forwards to OrmelResultOld or to the helpers expval_all and expval_one, with
// docstrings from OMCResultDocs.h.
void register_omc_result(py::module_& m) {
    using Index = std::vector<std::size_t>;
    // Each element cast in circuits gets owner as its parent under this policy, so an element
    // keeps the result object alive while Python holds it.
    const auto internal = py::return_value_policy::reference_internal;

    py::class_<OrmelResultOld> cls(m, "OMCResult");
    cls.def(py::init<>(), PyDocs::kOMCResultInit);
    // A new list whose elements refer to the stored circuits and keep the
    // result alive, weighed before its first element is made.
    cls.def(
        "circuits",
        [](OrmelResultOld& self) -> py::typing::List<QCircuit> {
            // Looks up the Python object already wrapping self. The reference policy makes this
            // cast take no ownership, and the handle becomes the parent of every element cast
            // below.
            const py::object owner = py::cast(&self, py::return_value_policy::reference);
            // Held for the rest of the call, over both the size check and the building of the
            // list.
            threading::CallClaim claim;
            // A reference: the elements cast below point into this vector, not into copies of it.
            std::vector<QCircuit>& circuits = self.circuits();
            // Estimated bytes per element are one QCircuit Python instance plus one list slot. The
            // total is formed in double, so for 1000 circuits the check sees 1000 * each with no
            // integer wrap.
            const double each = PyConvert::instance_bytes(py::type::of<QCircuit>(), true) +
                                PyConvert::kListSlotBytes;
            const PyConvert::ConversionStart start(0);  // nothing made before the check
            // Runs before the list is allocated. The description is passed as a callable rather
            // than a built string; for 3 circuits it yields "3 circuits as Python objects".
            PyConvert::check_objects("OMCResult.circuits", start, double(circuits.size()) * each,
                                     [&] {
                                         return std::to_string(circuits.size()) +
                                                " circuits as Python objects";
                                     });
            // A list of exactly circuits.size() slots. PyList_SET_ITEM below writes each slot
            // once, does no bounds check and steals the reference it is given, which is why each
            // cast result is released.
            py::list out = PyConvert::new_list(circuits.size());
            for (std::size_t i = 0; i < circuits.size(); ++i)
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                                py::cast(circuits[i], internal, owner).release().ptr());
            // Wraps the same list object so the signature reads as a list of QCircuit.
            return py::typing::List<QCircuit>(std::move(out));
        },
        PyDocs::kCircuits);
    // `at` and `qcircuit_at` share one binding: a copy of the circuit.
    auto circuit_copy = [](OrmelResultOld& self, const Index& idxs) {
        // QCircuit(...) copies what qcircuit_at returns, and the copy is made inside stoppable.
        return stoppable([&] { return QCircuit(self.qcircuit_at(idxs)); });
    };
    // at and qcircuit_at are one lambda under two names with one docstring.
    cls.def("at", circuit_copy, py::arg("idxs"), internal, PyDocs::kQCircuitAt);
    cls.def("qcircuit_at", circuit_copy, py::arg("idxs"), internal, PyDocs::kQCircuitAt);
    cls.def(
        "qprog_at",
        [](OrmelResultOld& self, const Index& idxs) {
            // Builds a QProg from the indexed circuit, also inside stoppable.
            return stoppable([&] { return QProg(self.qcircuit_at(idxs)); });
        },
        py::arg("idxs"), PyDocs::kQProgAt);
    // Bound straight to the member function; idxs converts from a Python list of ints.
    cls.def("expval_at", &OrmelResultOld::expval_at, py::arg("idxs"), PyDocs::kExpvalAt);

    // Overloads interleaved: all-circuit forms (Hamiltonian with noise,
    // Hamiltonian short, Pauli operator with noise, Pauli operator short),
    // then the same pattern for one circuit.
    cls.def(
        "expval_hamiltonian",
        [](OrmelResultOld& self, const Hamiltonian& hamiltonian, std::size_t shots,
           const NoiseModel& model, std::size_t used_threads, const std::string& backend) {
            return expval_all(self, hamiltonian, shots, model, used_threads, backend);
        },
        py::arg("hamiltonian"), py::arg("shots"), py::arg("model"), py::arg("used_threads") = 4,
        py::arg("backend") = "CPU", PyDocs::kExpvalHamiltonianNoise);
    // pybind11 tries overloads in registration order. expval_hamiltonian(h, 2) fails the form
    // above, which also needs model, and lands here with used_threads 2.
    cls.def(
        "expval_hamiltonian",
        [](OrmelResultOld& self, const Hamiltonian& hamiltonian, std::size_t used_threads,
           const std::string& backend) {
            // Fixes shots to 1 and uses a default NoiseModel, so expval_hamiltonian(h) runs
            // expval_all(self, h, 1, NoiseModel(), 4, "CPU").
            return expval_all(self, hamiltonian, 1, NoiseModel(), used_threads, backend);
        },
        py::arg("hamiltonian"), py::arg("used_threads") = 4, py::arg("backend") = "CPU",
        PyDocs::kExpvalHamiltonian);
    cls.def(
        "expval_pauli_operator",
        [](OrmelResultOld& self, const PauliOperator& pauli_operator, std::size_t shots,
           const NoiseModel& model, std::size_t used_threads, const std::string& backend) {
            return expval_all(self, pauli_operator, shots, model, used_threads, backend);
        },
        py::arg("pauli_operator"), py::arg("shots"), py::arg("model"),
        py::arg("used_threads") = 4, py::arg("backend") = "CPU",
        PyDocs::kExpvalPauliOperatorNoise);
    cls.def(
        "expval_pauli_operator",
        [](OrmelResultOld& self, const PauliOperator& pauli_operator, std::size_t used_threads,
           const std::string& backend) {
            // Same filling as the short Hamiltonian form: 1 shot and a default NoiseModel.
            return expval_all(self, pauli_operator, 1, NoiseModel(), used_threads, backend);
        },
        py::arg("pauli_operator"), py::arg("used_threads") = 4, py::arg("backend") = "CPU",
        PyDocs::kExpvalPauliOperator);

    cls.def(
        "expval_hamiltonian",
        [](OrmelResultOld& self, const Hamiltonian& hamiltonian, const Index& idx_s,
           std::size_t shots, const NoiseModel& model, std::size_t used_threads,
           const std::string& backend) {
            return expval_one(self, hamiltonian, idx_s, shots, model, used_threads, backend);
        },
        py::arg("hamiltonian"), py::arg("idx_s"), py::arg("shots"), py::arg("model"),
        py::arg("used_threads") = 4, py::arg("backend") = "CPU",
        PyDocs::kExpvalHamiltonianAtNoise);
    // A list does not convert to std::size_t. So expval_hamiltonian(h, [0, 1]) fails both
    // all-circuit forms, then fails the long form above for lack of shots and model, and lands
    // here.
    cls.def(
        "expval_hamiltonian",
        [](OrmelResultOld& self, const Hamiltonian& hamiltonian, const Index& idx_s,
           std::size_t used_threads, const std::string& backend) {
            return expval_one(self, hamiltonian, idx_s, 1, NoiseModel(), used_threads, backend);
        },
        py::arg("hamiltonian"), py::arg("idx_s"), py::arg("used_threads") = 4,
        py::arg("backend") = "CPU", PyDocs::kExpvalHamiltonianAt);
    cls.def(
        "expval_pauli_operator",
        [](OrmelResultOld& self, const PauliOperator& pauli_operator, const Index& idx_s,
           std::size_t shots, const NoiseModel& model, std::size_t used_threads,
           const std::string& backend) {
            return expval_one(self, pauli_operator, idx_s, shots, model, used_threads, backend);
        },
        py::arg("pauli_operator"), py::arg("idx_s"), py::arg("shots"), py::arg("model"),
        py::arg("used_threads") = 4, py::arg("backend") = "CPU",
        PyDocs::kExpvalPauliOperatorAtNoise);
    cls.def(
        "expval_pauli_operator",
        [](OrmelResultOld& self, const PauliOperator& pauli_operator, const Index& idx_s,
           std::size_t used_threads, const std::string& backend) {
            // Same 1-shot, default-NoiseModel filling as the other short forms, for one circuit.
            return expval_one(self, pauli_operator, idx_s, 1, NoiseModel(), used_threads,
                              backend);
        },
        py::arg("pauli_operator"), py::arg("idx_s"), py::arg("used_threads") = 4,
        py::arg("backend") = "CPU", PyDocs::kExpvalPauliOperatorAt);
}

}  // namespace PyOrmel
}  // namespace Tavro3
