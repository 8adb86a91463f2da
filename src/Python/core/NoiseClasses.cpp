// QuantumError and NoiseModel of pytavro3.core.
#include <cstdint>
#include <stdexcept>
#include <string>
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
every qubit (every pair for two-qubit gates).
)";

// Kraus matrices as the simulators read them: flat, column-major, checked to
// be square of dimension 2^qubit_num.
std::vector<KrausMatrix> flatten_kraus(std::uint64_t qubit_num,
                                       const std::vector<Eigen::MatrixXcd>& matrices) {
    if (qubit_num == 0 || qubit_num > 16)
        throw std::invalid_argument("QuantumError: qubit_num must lie in 1..16");
    const Eigen::Index dim = Eigen::Index{1} << qubit_num;
    if (matrices.empty()) throw std::invalid_argument("QuantumError: no Kraus matrix given");
    std::vector<KrausMatrix> flat;
    flat.reserve(matrices.size());
    for (const auto& k : matrices) {
        if (k.rows() != dim || k.cols() != dim)
            throw std::invalid_argument("QuantumError: each Kraus matrix must be " +
                                        std::to_string(dim) + " x " + std::to_string(dim));
        flat.emplace_back(k.data(), k.data() + k.size());  // Eigen stores column-major
    }
    return flat;
}

}  // namespace

void register_noise(py::module_& m) {
    py::class_<QuantumError>(m, "QuantumError", kQuantumErrorClass)
        .def(py::init<std::uint64_t, PauliErrorOps>(), py::arg("qubit_num"), py::arg("error_ops"))
        .def(py::init([](std::uint64_t qubit_num, const std::vector<Eigen::MatrixXcd>& kraus) {
                 return QuantumError(qubit_num, flatten_kraus(qubit_num, kraus));
             }),
             py::arg("qubit_num"), py::arg("kraus_matrices"))
        .def_readonly("qubit_num", &QuantumError::qubit_num)
        .def_readonly("error_type", &QuantumError::error_type);

    py::class_<NoiseModel>(m, "NoiseModel", kNoiseModelClass)
        .def(py::init<>())
        .def("is_enabled", &NoiseModel::is_enabled)
        .def(
            "add_single_qubit_error",
            [](NoiseModel& model, const std::string& gate, const QuantumError& error,
               std::int32_t qubit) { model.add_single_qubit_error(gate_type_of(gate), error, qubit); },
            py::arg("gate"), py::arg("error"), py::arg("qubit") = -1)
        .def(
            "add_two_qubit_error",
            [](NoiseModel& model, const std::string& gate, const QuantumError& error,
               std::int32_t q0, std::int32_t q1) {
                model.add_two_qubit_error(gate_type_of(gate), error, q0, q1);
            },
            py::arg("gate"), py::arg("error"), py::arg("q0") = -1, py::arg("q1") = -1)
        .def("set_readout_error", &NoiseModel::set_readout_error, py::arg("rows"),
             py::arg("qubit") = -1);
}

}  // namespace PyCore
}  // namespace Tavro3
