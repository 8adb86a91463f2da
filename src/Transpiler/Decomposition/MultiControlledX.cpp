// Multi-controlled X networks: the Toffoli network, the three-controlled X and
// the ladder that borrows controls of the gate as work qubits.
#include <stdexcept>

#include "Transpiler/Decomposition/MultiControlledDecomposition.h"
#include "Variational/VariationalGateFactories.h"

namespace Tavro3 {

namespace {

QGate T_dagger(Qubit q) { return T(q).dagger(); }

void append_all(QCircuit& circuit, const std::vector<QGate>& gates) {
    for (const auto& g : gates) circuit.append(g);
}

}  // namespace

std::vector<QGate> TOFFOLI_NETWORK(Qubit c0, Qubit c1, Qubit target) {
    const Qubit t = target;
    return {H(t),          CNOT(c1, t), T_dagger(t), CNOT(c0, t), T(t),
            CNOT(c1, t),   T_dagger(t), CNOT(c0, t), T(c1),       T(t),
            H(t),          CNOT(c0, c1), T(c0),      T_dagger(c1), CNOT(c0, c1)};
}

QCircuit three_controlled_x_circuit(const QubitVector& qubits) {
    if (qubits.size() != 4) throw std::runtime_error("Decompose error!!!!!!!!");
    const Qubit q0 = qubits[0], q1 = qubits[1], q2 = qubits[2], q3 = qubits[3];
    const double u = 0.39269908169872414;  // pi / 8
    QCircuit c;
    c.append(H(q3));
    c.append(U1(q0, u)).append(U1(q1, u)).append(U1(q2, u)).append(U1(q3, u));
    c.append(CNOT(q0, q1)).append(U1(q1, -u)).append(CNOT(q0, q1));
    c.append(CNOT(q1, q2)).append(U1(q2, -u)).append(CNOT(q0, q2)).append(U1(q2, u));
    c.append(CNOT(q1, q2)).append(U1(q2, -u)).append(CNOT(q0, q2));
    c.append(CNOT(q2, q3)).append(U1(q3, -u)).append(CNOT(q1, q3)).append(U1(q3, u));
    c.append(CNOT(q2, q3)).append(U1(q3, -u)).append(CNOT(q0, q3));
    c.append(U1(q3, u)).append(CNOT(q2, q3)).append(U1(q3, -u)).append(CNOT(q1, q3));
    c.append(U1(q3, u)).append(CNOT(q2, q3)).append(U1(q3, -u)).append(CNOT(q0, q3));
    c.append(H(q3));
    return c;
}

QCircuit multi_controlled_x_circuit(std::size_t k, const QubitVector& controls,
                                    const QubitVector& ancillas, Qubit target) {
    if (k != controls.size()) throw std::runtime_error("Decompose error!!!!!!!!");
    const QubitVector& c = controls;
    const QubitVector& a = ancillas;
    const Qubit t = target;
    QCircuit circuit;
    switch (k) {
        case 0:
            circuit.append(X(t));
            return circuit;
        case 1:
            circuit.append(CNOT(c[0], t));
            return circuit;
        case 2:
            append_all(circuit, TOFFOLI_NETWORK(c[0], c[1], t));
            return circuit;
        case 3:
            return three_controlled_x_circuit({c[0], c[1], c[2], t});
        default:
            break;
    }
    if (a.size() < k - 2) throw std::runtime_error("Decompose error!!!!!!!!");
    // The target flips with C(k-1) and A(k-3); the ladder below toggles
    // A(k-3) by the product of the other controls through relative-phase
    // Toffoli halves on the borrowed qubits. Doing it all twice flips the
    // target by the full product and returns every borrowed qubit.
    for (int repeat = 0; repeat < 2; ++repeat) {
        append_all(circuit, TOFFOLI_NETWORK(c[k - 1], a[k - 3], t));
        for (std::size_t m = k - 3; m >= 1; --m) {
            const Qubit x = a[m];
            circuit.append(H(x)).append(T(x)).append(CNOT(c[m + 1], x));
            circuit.append(T_dagger(x)).append(CNOT(a[m - 1], x));
        }
        const Qubit x0 = a[0];
        circuit.append(H(x0)).append(T(x0)).append(CNOT(c[0], x0)).append(T_dagger(x0));
        circuit.append(CNOT(c[1], x0)).append(T(x0)).append(CNOT(c[0], x0)).append(T_dagger(x0));
        circuit.append(H(x0));
        for (std::size_t m = 1; m <= k - 3; ++m) {
            const Qubit x = a[m];
            circuit.append(CNOT(a[m - 1], x)).append(T(x)).append(CNOT(c[m + 1], x));
            circuit.append(T_dagger(x)).append(H(x));
        }
    }
    return circuit;
}

}  // namespace Tavro3
