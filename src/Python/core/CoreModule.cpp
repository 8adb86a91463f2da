// Module pytavro3.core: gates, variational gates, circuits, programs and noise
// models. Its classes are entered in the binding layer's registry shared by
// the package's modules, where pytavro3.ormel finds them.
#include <pybind11/pybind11.h>

#include "Conversions.h"
#include "CoreRegistration.h"

namespace {

constexpr const char* kModuleDoc = R"(
Circuit core of Tavro3: gates, circuits, programs and noise models.

Gate factories build fixed gates (``H``, ``X``, ``Y``, ``Z``, ``S``, ``T``,
``CNOT``, ``CZ``, ``SWAP``, and ``RX``, ``RY``, ``RZ`` with a number) and
variational gates (``RX``, ``RY``, ``RZ`` with a ``ParamExpression`` of
``pytavro3.ormel``, and the controlled rotations ``CRX``, ``CRY``, ``CRZ``).
Qubit k is bit k of a basis-state index.

Examples
--------
>>> from pytavro3.core import H, CNOT, RX, QCircuit
>>> circuit = QCircuit()
>>> circuit << H(0) << CNOT(0, 1) << RX(1, 0.25)
<pytavro3.core.QCircuit object at 0x...>
)";

}  // namespace

PYBIND11_MODULE(core, m) {
    m.doc() = kModuleDoc;
    Tavro3::PyConvert::make_exception_state();
    Tavro3::PyCore::register_gates(m);
    Tavro3::PyCore::register_circuits(m);
    Tavro3::PyCore::register_noise(m);
}
