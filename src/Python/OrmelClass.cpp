// Python class Ormel: the variational circuit.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Boundary.h"
#include "Concurrency.h"
#include "Conversions.h"
#include "OrmelDocs.h"
#include "Registration.h"
#include "Stoppable.h"

namespace py = pybind11;

namespace Tavro3 {
namespace PyOrmel {

namespace {

// Every method of one Ormel holds its request lock: the long requests run
// with the GIL released, and the short ones must not change the circuit
// under them.
std::timed_mutex& request_mutex(const VariationalQuantumCircuit& circuit) {
    // The lock lives in the object that parameter() points to, so every caller of this helper for
    // one circuit contends for the same timed mutex.
    return circuit.parameter()->request_mutex();
}

}  // namespace

// Binds VariationalQuantumCircuit as the Python class Ormel. Most methods take the request lock
// before touching the circuit, while __call__ and the gradient methods forward to helpers without
// taking it here.
void register_ormel(py::module_& m) {
    using VQC = VariationalQuantumCircuit;
    using PlaceholderMap = std::vector<std::pair<ParamExpression, ParamExpression>>;
    // Used by methods returning VQC&: pybind11 finds the Python object already wrapping that
    // circuit and returns it, which lets omc << a << b chain on one object.
    const auto self_policy = py::return_value_policy::reference_internal;

    py::class_<VQC> cls(m, "Ormel", PyDocs::kOrmelClass);
    // pre_split defaults to true, so Ormel() is the same as Ormel(True).
    cls.def(py::init<bool>(), py::arg("pre_split") = true, PyDocs::kOrmelInit);

    // Appends return the circuit itself: the binding finds its Python object.
    cls.def(
        "__lshift__",
        [](VQC& self, const QGate& qgate) -> VQC& {
            // Held until the gate is appended and the reference returned.
            ObjectLock lock(request_mutex(self));
            return self << qgate;
        },
        py::arg("qgate"), self_policy, PyDocs::kLshiftGate);
    cls.def(
        "__lshift__",
        [](VQC& self, const QCircuit& qcircuit) -> VQC& {
            ObjectLock lock(request_mutex(self));
            // All or nothing: a stopped append leaves the circuit as it was.
            return stoppable([&]() -> VQC& { return self << qcircuit; });
        },
        py::arg("qcircuit"), self_policy, PyDocs::kLshiftCircuit);
    cls.def(
        "__lshift__",
        [](VQC& self, const VariationalQuantumGate& vqgate) -> VQC& {
            ObjectLock lock(request_mutex(self));
            return self << vqgate;
        },
        py::arg("vqgate"), self_policy, PyDocs::kLshiftVariationalGate);

    // .none(false) makes pybind11 reject None for params before the lambda runs. No request lock
    // is taken in this lambda.
    cls.def(
        "__call__", [](VQC& self, const ParamArray& params) { return call_circuit(self, params); },
        py::arg("params").none(false), PyDocs::kCall);
    cls.def(
        "append",
        [](VQC& self, VQC& sub_omc, const PlaceholderMap& placeholder_map) -> VQC& {
            // Locks the circuit being extended and sub_omc together before any gate moves between
            // them.
            ObjectLock lock(request_mutex(self), request_mutex(sub_omc));
            // All or nothing, as above.
            return stoppable([&]() -> VQC& { return self.append(sub_omc, placeholder_map); });
        },
        py::arg("sub_omc"), py::arg("placeholder_map"), self_policy, PyDocs::kAppend);

    // First of two get_gradients overloads, tried in order. get_gradients(p, h, 3, method) fails
    // here because 3 is not a DiffMethod, and reaches the next one with param_group_total 3.
    cls.def(
        "get_gradients",
        [](VQC& self, const ParamArray& params, const Hamiltonian& observable,
           DiffMethod diff_method) {
            return get_gradients(self, params, observable, diff_method);
        },
        py::arg("params").none(false), py::arg("observable"), py::arg("diff_method"),
        PyDocs::kGetGradientsOne);
    cls.def(
        "get_gradients",
        [](VQC& self, const ParamArray& params, const Hamiltonian& observable,
           std::size_t param_group_total, DiffMethod diff_method) {
            // Per its docstring, params must then hold param_group_total sets: 2 mutable
            // parameters and 3 groups need 6 values.
            return get_gradients(self, params, observable, param_group_total, diff_method);
        },
        py::arg("params").none(false), py::arg("observable"), py::arg("param_group_total"),
        py::arg("diff_method"), PyDocs::kGetGradientsN);
    // Same pairing of one-group and N-group forms as get_gradients, in the same order.
    cls.def(
        "get_gradients_and_expectation",
        [](VQC& self, const ParamArray& params, const Hamiltonian& observable,
           DiffMethod diff_method) {
            return get_gradients_and_expectation(self, params, observable, diff_method);
        },
        py::arg("params").none(false), py::arg("observable"), py::arg("diff_method"),
        PyDocs::kGetGradientsAndExpectationOne);
    cls.def(
        "get_gradients_and_expectation",
        [](VQC& self, const ParamArray& params, const Hamiltonian& observable,
           std::size_t param_group_total, DiffMethod diff_method) {
            return get_gradients_and_expectation(self, params, observable, param_group_total,
                                                 diff_method);
        },
        py::arg("params").none(false), py::arg("observable"), py::arg("param_group_total"),
        py::arg("diff_method"), PyDocs::kGetGradientsAndExpectationN);

    cls.def(
        "display_ansatz",
        [](VQC& self) {
            ObjectLock lock(request_mutex(self));
            // Locked and stoppable together, so the text is produced while no other request
            // changes the circuit.
            return stoppable([&] { return self.display_ansatz(); });
        },
        PyDocs::kDisplayAnsatz);
    cls.def(
        "get_Param_dims",
        [](VQC& self) {
            // The lock is taken inside the callable handed to number_list, so it covers only the
            // call to get_Param_dims in that callable, unlike qubits below.
            return PyConvert::number_list("Ormel.get_Param_dims", PyConvert::ConversionStart(0), [&] {
                ObjectLock lock(request_mutex(self));
                return self.get_Param_dims();
            });
        },
        PyDocs::kGetParamDims);
    // The labelled form is registered first. set_Param([2]) fails it for lack of dim_label_s and
    // reaches the next overload.
    cls.def(
        "set_Param",
        [](VQC& self, const std::vector<std::size_t>& dim_size_s,
           const std::vector<std::string>& dim_label_s) {
            ObjectLock lock(request_mutex(self));
            self.set_Param(dim_size_s, dim_label_s);
        },
        py::arg("dim_size_s"), py::arg("dim_label_s"), PyDocs::kSetParamWithLabels);
    cls.def(
        "set_Param",
        [](VQC& self, const std::vector<std::size_t>& dim_size_s) {
            ObjectLock lock(request_mutex(self));
            self.set_Param(dim_size_s);
        },
        py::arg("dim_size_s"), PyDocs::kSetParam);
    cls.def(
        "Param",
        [](VQC& self, const std::vector<std::size_t>& idxs, const std::string& emement_label) {
            ObjectLock lock(request_mutex(self));
            // emement_label is the keyword Python callers use, so it must stay as spelled in
            // py::arg.
            return param_at(self, idxs, emement_label);
        },
        py::arg("idxs"), py::arg("emement_label"), PyDocs::kParamIndexLabel);
    cls.def(
        "Param",
        [](VQC& self, const std::vector<std::size_t>& idxs) {
            ObjectLock lock(request_mutex(self));
            return param_at(self, idxs);
        },
        py::arg("idxs"), PyDocs::kParamIndex);
    // pybind11 does not convert a str into a list of ints, so a lone str fails both overloads
    // above and reaches this one.
    cls.def(
        "Param",
        [](VQC& self, const std::string& emement_label) {
            ObjectLock lock(request_mutex(self));
            return param_by_label(self, emement_label);
        },
        py::arg("emement_label"), PyDocs::kParamLabel);
    cls.def(
        "mutable_parameter_total",
        [](VQC& self) {
            ObjectLock lock(request_mutex(self));
            return self.mutable_parameter_total();
        },
        PyDocs::kMutableParameterTotal);
    cls.def(
        "qubits",
        [](VQC& self) {
            // Here the lock is held across both the count and the conversion. The start estimate
            // is the number of entries in the circuit template.
            ObjectLock lock(request_mutex(self));
            // At most a few qubits a gate.
            const PyConvert::ConversionStart start(self.circuit_template()->size());
            return PyConvert::number_list("Ormel.qubits", start, [&] { return self.qubits(); });
        },
        PyDocs::kQubits);
}

}  // namespace PyOrmel
}  // namespace Tavro3
