// Module pytavro3.hamiltonian: Pauli operators and Hamiltonians built from
// term texts such as "X0 Z1" with complex coefficients. The classes are entered
// in the binding layer's registry shared by the package's modules, where
// pytavro3.ormel finds them.
#include <complex>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "Conversions.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Hamiltonian/PauliOperator.h"

namespace py = pybind11;

namespace Tavro3 {
namespace PyHamiltonian {

namespace {

using TermMap = std::map<std::string, std::complex<double>>;

constexpr const char* kModuleDoc = R"(
Pauli operators and Hamiltonians for Tavro3.

A term is written as letters I, X, Y and Z, each followed by its qubit index,
for example "X0 Z1"; the empty text is the identity term. Each term carries a
complex coefficient.

Examples
--------
>>> from pytavro3.hamiltonian import Hamiltonian
>>> ham = Hamiltonian(pauli_with_coef_s={"X0 Z1": 1.0, "": -0.5})
>>> len(ham.pauli_operator())
2
)";

constexpr const char* kPauliOperatorClass = R"(
A sum of Pauli terms, each a tensor product of Pauli letters with a complex
coefficient.
)";

constexpr const char* kHamiltonianClass = R"(
A Hamiltonian given as a sum of Pauli terms.
)";

constexpr const char* kFromTerms = R"(
Construct from a dict mapping term texts to coefficients.

Parameters
----------
pauli_with_coef_s : dict of str to complex
    Term texts such as "X0 Z1" ("" for the identity) and their coefficients.

Raises
------
ValueError
    When a term text is malformed or names a qubit twice, or a coefficient
    is NaN or infinite.
)";

constexpr const char* kTerms = R"(
Get the terms.

Returns
-------
list of tuple of (str, complex)
    Each term as its text ("X0 Z1") and its coefficient, in stored order.
)";

using TermList = py::typing::List<py::typing::Tuple<py::str, std::complex<double>>>;

// The terms as a list of (text, coefficient) tuples. The texts are made
// first; the objects are weighed against the room before the first of them is
// made (MemoryError with the figure when they do not fit).

TermList terms_of(const PauliOperator& op, const char* request) {
    threading::CallClaim claim;
    const PyConvert::ConversionStart start(op.size());
    std::vector<std::pair<std::string, std::complex<double>>> terms;
    terms.reserve(op.size());
    double bytes = 0.0;
    // The map key is unused. Each term's own text() supplies the "X0 Z1" form returned to Python.
    for (const auto& [key, term] : op.terms()) {
        (void)key;
        terms.emplace_back(term.text(), term.coef());
        // The estimate per term is one 2-tuple, an ASCII str of the text's length, a complex and
        // one list slot. For "X0 Z1" that is tuple_bytes(2) + ascii_bytes(5) + complex_bytes() +
        // kListSlotBytes.
        bytes += PyConvert::tuple_bytes(2) + PyConvert::ascii_bytes(terms.back().first.size()) +
                 PyConvert::complex_bytes() + PyConvert::kListSlotBytes;
    }
    // check_objects runs before any Python object is made, so a refusal leaves nothing half-built.
    // The lambda gives the description of what was weighed.
    PyConvert::check_objects(request, start, bytes, [&] {
        return std::to_string(terms.size()) + " term texts and their Python objects";
    });
    // The list is created with terms.size() slots. Each slot is filled once below by
    // PyList_SET_ITEM, which takes over the pair's reference.
    py::list out = PyConvert::new_list(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const std::string& chars = terms[i].first;
        PyObject* text =
            PyUnicode_FromStringAndSize(chars.data(), static_cast<Py_ssize_t>(chars.size()));
        // Each object is made only if the previous one was, so a failure leaves nulls downstream
        // instead of passing a null into Python.
        PyObject* coef = text ? PyComplex_FromDoubles(terms[i].second.real(),
                                                      terms[i].second.imag())
                              : nullptr;
        PyObject* pair = coef ? PyTuple_Pack(2, text, coef) : nullptr;
        // PyTuple_Pack holds its own references to text and coef, so the local ones are dropped in
        // every case. Py_XDECREF ignores the nulls left by a failed step.
        Py_XDECREF(text);
        Py_XDECREF(coef);
        // The Python error set by the failing call is rethrown. Slots not yet filled stay NULL,
        // and list deallocation skips them.
        if (!pair) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), pair);
    }
    return TermList(std::move(out));
}

}  // namespace

// Both classes share the term-dict docstring and terms_of. Only the request name passed to
// terms_of tells their conversions apart.
void register_classes(py::module_& m) {
    py::class_<PauliOperator>(m, "PauliOperator", kPauliOperatorClass)
        .def(py::init<>(), "\nConstruct an operator without terms.\n")
        .def(py::init<const TermMap&>(), py::arg("pauli_with_coef_s"), kFromTerms)
        .def(
            "terms", [](const PauliOperator& op) { return terms_of(op, "PauliOperator.terms"); },
            kTerms)
        .def("__len__", &PauliOperator::size);

    // Hamiltonian.terms converts the operator returned by pauli_operator(). It therefore lists the
    // same terms in the same order as PauliOperator.terms on that operator.
    py::class_<Hamiltonian>(m, "Hamiltonian", kHamiltonianClass)
        .def(py::init<>(), "\nConstruct a Hamiltonian without terms.\n")
        .def(py::init<const TermMap&>(), py::arg("pauli_with_coef_s"), kFromTerms)
        .def(py::init<PauliOperator>(), py::arg("pauli_operator"),
             "\nConstruct from a Pauli operator.\n\nParameters\n----------\n"
             "pauli_operator : PauliOperator\n    The operator to copy.\n")
        .def(
            "pauli_operator", [](const Hamiltonian& h) { return h.pauli_operator(); },
            "\nGet a copy of the Hamiltonian's Pauli operator.\n\nReturns\n-------\n"
            "PauliOperator\n    The operator.\n")
        .def(
            "terms",
            [](const Hamiltonian& h) { return terms_of(h.pauli_operator(), "Hamiltonian.terms"); },
            kTerms);
}

}  // namespace PyHamiltonian
}  // namespace Tavro3

PYBIND11_MODULE(hamiltonian, m) {
    m.doc() = Tavro3::PyHamiltonian::kModuleDoc;
    Tavro3::PyConvert::make_exception_state();
    Tavro3::PyHamiltonian::register_classes(m);
}
