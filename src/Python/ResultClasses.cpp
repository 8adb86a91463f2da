// Python classes Parameter, ResGradients, ResNGradients, DiffMethod,
// ResGradientsAndExpectation and ResNResGradientsAndExpectation.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "Conversions.h"

#include "Registration.h"
#include "ResultDocs.h"
#include "Variational/DiffMethod.h"
#include "Variational/Parameter.h"
#include "Variational/Results.h"

namespace py = pybind11;

namespace Tavro3 {
namespace PyOrmel {

using OrmelResult::ResGradients;
using OrmelResult::ResGradientsAndExpectation;
using OrmelResult::ResN;

namespace {

// The two `at` overloads shared by ResGradients and ResGradientsAndExpectation:
// the multi-index form first, then the flat form.
template <class Cls>
void def_gradient_reads(py::class_<Cls>& cls) {
    // pybind11 tries overloads in the order they are registered, so a Python list reaches this
    // multi-index form first; an int does not convert to a vector and falls through to the flat
    // form below.
    cls.def(
        "at",
        [](const Cls& self, const std::vector<std::size_t>& idx_s) { return self.at(idx_s); },
        py::arg("idx_s"), PyDocs::kAtMultiIndex);
    cls.def(
        "at", [](const Cls& self, std::size_t idx) { return self.at(idx); }, py::arg("idx"),
        PyDocs::kAtFlat);
}

using FloatList = py::typing::List<double>;

// The gradient values as a list of floats, weighed first.
FloatList gradients_of(const ResGradients& r, const char* request) {
    // The claim stays held for the whole function, through the check and the conversion inside
    // checked_value.
    threading::CallClaim claim;
    const std::vector<double>& values = r.gradients();
    // Nothing is made before the check: no start to ask for.
    const PyConvert::ConversionStart start(0);
    // The lambda builds the text that names the amount being converted, e.g. "3 gradient values as
    // Python floats" for three gradients; py::typing::List only gives the returned list its
    // list[float] type in the signature pybind11 shows.
    return FloatList(PyConvert::checked_value(request, start, values, [&] {
        return std::to_string(values.size()) + " gradient values as Python floats";
    }));
}

// A result's data() as Python objects: the copy data() makes is counted
// with the objects, which are weighed before the first is made.
template <class Result, class Count>
py::object data_of(const Result& result, const char* request, Count&& count) {
    // Held across the copy made by data(), the count and the conversion.
    threading::CallClaim claim;
    // Taken before data() runs, so the copy data() makes falls after the start of the conversion.
    const PyConvert::ConversionStart start;
    const auto data = result.data();
    // Holds the docstrings that ResultClasses.cpp passes to pybind11 for the Parameter, gradient
    // result, batch and DiffMethod bindings. Each is an inline constexpr pointer to a string
    // literal, so every translation unit that includes the header shares one definition. All but
    // kAdjointDiff are raw strings that start with a newline and use the numpydoc layout of
    // Parameters, Returns and See Also sections. kAtMultiIndex, kAtFlat and kGradients each serve
    // both ResGradients and ResGradientsAndExpectation.
    const std::size_t values = count(data);
    // For a batch of two groups with 3 and 2 gradients, the text reads "5 values and their Python
    // objects".
    return PyConvert::checked_value(request, start, data, [&] {
        return std::to_string(values) + " values and their Python objects";
    });
}}  // namespace

// No constructor is bound, so Python gets Parameter objects only as C++ return values; calling
// Parameter() raises TypeError.
void register_parameter(py::module_& m) {
    py::class_<Parameter>(m, "Parameter", PyDocs::kParameterClass)
        .def("size", &Parameter::size, PyDocs::kParameterSize);
}

void register_res_gradients(py::module_& m) {
    py::class_<ResGradients> cls(m, "ResGradients", PyDocs::kResGradientsClass);
    def_gradient_reads(cls);
    cls.def(
        "gradients",
        [](const ResGradients& self) { return gradients_of(self, "ResGradients.gradients"); },
        PyDocs::kGradients);
    cls.def("__str__", [](const ResGradients& self) { return self.to_string(true); });
    cls.def("__len__", &ResGradients::size, PyDocs::kResGradientsLen);
}

void register_res_n_gradients(py::module_& m) {
    using Batch = ResN<ResGradients>;
    // at builds a new ResGradients from the batch item at idx and returns it by value.
    py::class_<Batch>(m, "ResNGradients", PyDocs::kResNGradientsClass)
        .def("__str__", [](const Batch& self) { return self.to_string(); })
        .def("__len__", &Batch::size, PyDocs::kResNGradientsLen)
        .def(
            "at", [](const Batch& self, std::size_t idx) { return ResGradients(self.at(idx)); },
            py::arg("idx"), py::return_value_policy::reference_internal,
            PyDocs::kResNGradientsAt)
        .def(
            "data",
            [](const Batch& self) {
                // The typed list only sets the signature pybind11 shows; the object itself comes
                // from data_of.
                return py::typing::List<py::typing::List<double>>(
                    data_of(self, "ResNGradients.data", [](const auto& data) {
                        // Counts every gradient of every group: groups of 3 and 2 give 5.
                        std::size_t values = 0;
                        for (const auto& group : data) values += group.size();
                        return values;
                    }));
            },
            PyDocs::kResNGradientsData);
}

// ADJOINT_DIFF is the only member bound, so DiffMethod has one value in Python.
void register_diff_method(py::module_& m) {
    py::enum_<DiffMethod>(m, "DiffMethod", PyDocs::kDiffMethodClass)
        .value("ADJOINT_DIFF", DiffMethod::ADJOINT_DIFF, PyDocs::kAdjointDiff)
        .export_values();
}

void register_res_gradients_and_expectation(py::module_& m) {
    using Res = ResGradientsAndExpectation;
    py::class_<Res> cls(m, "ResGradientsAndExpectation",
                        PyDocs::kResGradientsAndExpectationClass);
    cls.def("__str__", [](const Res& self) { return self.to_string(true); });
    cls.def(
        "data",
        [](const Res& self) {
            // The count takes the expectation value as one value plus each gradient: 4 gradients
            // give 5.
            return py::typing::Tuple<double, py::typing::List<double>>(
                data_of(self, "ResGradientsAndExpectation.data",
                        [](const auto& data) { return 1 + data.second.size(); }));
        },
        PyDocs::kResGradientsAndExpectationData);
    // Returns one float, so it is bound directly, without the claim and the weighing that the
    // list-returning methods go through.
    cls.def("expectation_val", &Res::expectation_val, PyDocs::kExpectationVal);
    cls.def(
        "gradients",
        [](const Res& self) { return gradients_of(self, "ResGradientsAndExpectation.gradients"); },
        PyDocs::kGradients);
    def_gradient_reads(cls);
}

void register_res_n_res_gradients_and_expectation(py::module_& m) {
    using Batch = ResN<ResGradientsAndExpectation>;
    py::class_<Batch>(m, "ResNResGradientsAndExpectation",
                      PyDocs::kResNResGradientsAndExpectationClass)
        .def(
            "at",
            [](const Batch& self, std::size_t idx) {
                // Converted to a standalone ResGradientsAndExpectation and returned by value, as
                // ResNGradients.at does.
                return ResGradientsAndExpectation(self.at(idx));
            },
            py::arg("idx"), py::return_value_policy::reference_internal,
            PyDocs::kResNResGradientsAndExpectationAt)
        .def("__str__", [](const Batch& self) { return self.to_string(); })
        .def("__len__", &Batch::size, PyDocs::kResNResGradientsAndExpectationLen)
        .def(
            "data",
            [](const Batch& self) {
                return py::typing::List<py::typing::Tuple<double, py::typing::List<double>>>(
                    data_of(self, "ResNResGradientsAndExpectation.data", [](const auto& data) {
                        // Each group counts its expectation value plus its gradients: two groups
                        // with 3 gradients each give 8.
                        std::size_t values = 0;
                        for (const auto& group : data) values += 1 + group.second.size();
                        return values;
                    }));
            },
            PyDocs::kResNResGradientsAndExpectationData);
}

}  // namespace PyOrmel
}  // namespace Tavro3
