// The controlled-Z gate factory.
#include "Transpiler/Decomposition/CZGate.h"

namespace Tavro3 {

QGate CZ(Qubit q0, Qubit q1) {
    return gate_implementation().implement(GateType::CZ, {q0, q1}, {}, {});
}

}  // namespace Tavro3
