// QuantumError and NoiseModel of pytavro3.core.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "CoreRegistration.h"
#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/GateType.h"

namespace py = pybind11;

namespace Tavro3 {
namespace PyCore {

namespace {

constexpr const char* kQuantumErrorClass = R"(
One error attached to a gate by a ``NoiseModel``.

``QuantumError(qubit_num, {"X": 0.1, "I": 0.9})`` draws a Pauli label (one
letter per qubit) with the given relative weights each time it is inserted;
``QuantumError(qubit_num, [K0, K1, ...])`` inserts the Kraus channel of the
2^qubit_num x 2^qubit_num matrices K0, K1, ...
)";

constexpr const char* kNoiseModelClass = R"(
Which gates carry errors and how measurement outcomes are misreported.

Gates are named by their kind ("H", "RX", "CNOT", ...). A qubit of -1 means
every qubit. A two-qubit gate's pair is given by both of its qubits, in
either order, or by neither (every pair); one qubit alone is refused. Errors
act on all of a gate's qubits, its controls included.
)";

// Kraus matrices as the simulators read them: flat, column-major, checked to
// be square of dimension 2^qubit_num.
std::vector<KrausMatrix> flatten_kraus(std::uint64_t qubit_num,
                                       const std::vector<Eigen::MatrixXcd>& matrices) {
    // qubit_num is checked before the shift below. Zero is refused, and the cap of 16 bounds the
    // matrix size: at 16, each matrix must be 65536 x 65536.
    if (qubit_num == 0 || qubit_num > 16)
        throw std::invalid_argument("QuantumError: qubit_num must lie in 1..16");
    // dim is 2^qubit_num. For example, qubit_num 2 gives dim 4, so every matrix must be 4 x 4.
    const Eigen::Index dim = Eigen::Index{1} << qubit_num;
    if (matrices.empty()) throw std::invalid_argument("QuantumError: no Kraus matrix given");
    std::vector<KrausMatrix> flat;
    flat.reserve(matrices.size());
    // The loop runs by index so that the non-finite error can name the offending matrix by its
    // position.
    for (std::size_t i = 0; i < matrices.size(); ++i) {
        const auto& k = matrices[i];
        if (k.rows() != dim || k.cols() != dim)
            throw std::invalid_argument("QuantumError: each Kraus matrix must be " +
                                        std::to_string(dim) + " x " + std::to_string(dim));
        // NaN and infinite entries make allFinite false. Because the check runs for each matrix as
        // it is reached, nothing is returned when any matrix fails.
        if (!k.allFinite())
            throw std::invalid_argument("QuantumError: Kraus matrix " + std::to_string(i) +
                                        " has an entry that is not finite");
        // The pointer range covers dim*dim entries, so entry (r, c) lands at index r + c*dim. For
        // dim 2 the order is K(0,0), K(1,0), K(0,1), K(1,1).
        flat.emplace_back(k.data(), k.data() + k.size());  // Eigen stores column-major
    }
    return flat;
}

// A Pauli-label error: every label has one letter I, X, Y or Z per qubit, and
// the weights are finite, not negative and not all zero, so that every draw
// picks a label with probability weight / sum.
PauliErrorOps checked_pauli_ops(std::uint64_t qubit_num, PauliErrorOps ops) {
    // Pauli-label errors are limited to 1 or 2 qubits, while Kraus errors accept up to 16.
    if (qubit_num == 0 || qubit_num > 2)
        throw std::invalid_argument(
            "QuantumError: a Pauli-label error acts on 1 or 2 qubits, not " +
            std::to_string(qubit_num));
    if (ops.empty()) throw std::invalid_argument("QuantumError: no Pauli label given");
    double sum = 0.0;
    // Each label is checked in turn: first its length against qubit_num, then every letter, then
    // its weight. The first failure throws.
    for (const auto& [label, weight] : ops) {
        if (label.size() != qubit_num)
            throw std::invalid_argument("QuantumError: the label '" + label + "' has " +
                                        std::to_string(label.size()) + " letters, the error " +
                                        std::to_string(qubit_num) + " qubits");
        for (char c : label)
            if (c != 'I' && c != 'X' && c != 'Y' && c != 'Z')
                throw std::invalid_argument("QuantumError: unknown Pauli letter '" +
                                            std::string(1, c) + "' in the label '" + label +
                                            "': use I, X, Y or Z");
        // Negative zero passes, since -0.0 < 0.0 is false. The weight is printed through Python's
        // float repr, so the message shows the value the way Python writes it.
        if (!std::isfinite(weight) || weight < 0.0)
            throw std::invalid_argument("QuantumError: the weight of '" + label +
                                        "' must be finite and not negative, not " +
                                        py::str(py::float_(weight)).cast<std::string>());
        sum += weight;
    }
    // The sum is checked on its own because finite weights can still add up to infinity, as two
    // weights of 1e308 do. Written as !(sum > 0.0), the test also refuses weights that are all
    // zero.
    if (!(sum > 0.0) || !std::isfinite(sum))
        throw std::invalid_argument(
            "QuantumError: the weights of the Pauli labels must have a positive finite sum");
    // The ops are returned unchanged; the function only validates.
    return ops;
}

// The gate kind that `method` was given by name. A name that is not a gate
// name is refused with the names the method accepts: the one-qubit kinds for
// add_single_qubit_error, the two-qubit kinds for add_two_qubit_error. A known
// name of the other kind is left to the model, which refuses it.
GateType noise_gate_type(const char* method, const std::string& name, bool one_qubit) {
    // A known name is returned whatever its arity. `one_qubit` only chooses which names the error
    // message lists.
    const auto& names = gate_name_to_type();
    const auto it = names.find(name);
    if (it != names.end()) return it->second;
    std::string accepted;
    // The accepted names follow gate_type_to_name's iteration order, keep only kinds of the
    // requested arity, and are joined by ", ".
    for (const auto& [type, text] : gate_type_to_name()) {
        if (!(one_qubit ? is_single_qubit_gate_type(type) : is_two_qubit_gate_type(type)))
            continue;
        if (!accepted.empty()) accepted += ", ";
        accepted += text;
    }
    throw std::invalid_argument(std::string(method) + ": unknown gate name '" + name +
                                "'; the accepted names are " + accepted + ".");
}

}  // namespace

// The two constructors are told apart by the second argument: a dict of label to weight goes to
// the Pauli overload, and a list of matrices goes to the Kraus overload. Both validate before a
// QuantumError is built, and pybind11 turns std::invalid_argument into ValueError.
void register_noise(py::module_& m) {
    py::class_<QuantumError>(m, "QuantumError", kQuantumErrorClass)
        .def(py::init([](std::uint64_t qubit_num, PauliErrorOps error_ops) {
                 return QuantumError(qubit_num, checked_pauli_ops(qubit_num, std::move(error_ops)));
             }),
             py::arg("qubit_num"), py::arg("error_ops"))
        .def(py::init([](std::uint64_t qubit_num, const std::vector<Eigen::MatrixXcd>& kraus) {
                 return QuantumError(qubit_num, flatten_kraus(qubit_num, kraus));
             }),
             py::arg("qubit_num"), py::arg("kraus_matrices"))
        .def_readonly("qubit_num", &QuantumError::qubit_num)
        .def_readonly("error_type", &QuantumError::error_type);

    // The gate is given as text and resolved by noise_gate_type before the model sees it.
    // set_readout_error is bound straight to the model's method, so pybind11 converts its
    // arguments directly.
    py::class_<NoiseModel>(m, "NoiseModel", kNoiseModelClass)
        .def(py::init<>())
        .def("is_enabled", &NoiseModel::is_enabled)
        .def(
            "add_single_qubit_error",
            [](NoiseModel& model, const std::string& gate, const QuantumError& error,
               std::int32_t qubit) {
                model.add_single_qubit_error(
                    noise_gate_type("add_single_qubit_error", gate, true), error, qubit);
            },
            py::arg("gate"), py::arg("error"), py::arg("qubit") = -1)
        .def(
            "add_two_qubit_error",
            [](NoiseModel& model, const std::string& gate, const QuantumError& error,
               std::int32_t q0, std::int32_t q1) {
                // q0 and q1 are passed on as given. The binding makes no pairing check of its own.
                model.add_two_qubit_error(noise_gate_type("add_two_qubit_error", gate, false),
                                          error, q0, q1);
            },
            py::arg("gate"), py::arg("error"), py::arg("q0") = -1, py::arg("q1") = -1)
        .def("set_readout_error", &NoiseModel::set_readout_error, py::arg("rows"),
             py::arg("qubit") = -1);
}

}  // namespace PyCore
}  // namespace Tavro3
