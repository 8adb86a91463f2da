// The translation of a two-qubit oracle: its matrix synthesised over CZ.
#include <stdexcept>

#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.h"
#include "Transpiler/Translation/TranslationRules.h"

namespace Tavro3 {
namespace translation {

Gates translate_oracle_to_cx_u4(const QGate& g) {
    const QubitVector qubits = g.qubits();
    if (qubits.size() > 2) throw std::runtime_error("translate_oracle_to_cx_u4 only support two qubits oracle");
    const TwoQubitBasisDecomposer& decomposer = shared_basis_decomposer();
    return decomposer.decompose(g.matrix(false), qubits).expanded_gates(false);
}

}  // namespace translation
}  // namespace Tavro3
