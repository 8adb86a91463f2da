// Gates with control qubits rewritten kind by kind: multi-controlled 2x2
// unitaries for the one-qubit and controlled kinds, three or four of them for
// the swaps, the Shannon decomposition of the full matrix for the rest.
#include "Transpiler/Decomposition/ControlledGateDecomposition.h"

#include <algorithm>
#include <complex>

#include "Transpiler/Decomposition/QSDecomposition.h"
#include "Variational/VariationalGateFactories.h"
#include "Transpiler/Angles.h"

namespace Tavro3 {

using namespace angle;

namespace {

// The 2x2 matrix of a one-qubit gate built on qubit 0, dagger applied.
Eigen::Matrix2cd matrix_of(const QGate& gate) { return Eigen::Matrix2cd(gate.matrix(true)); }

// The controls followed by the targets in reverse order.
QubitVector swapped_targets(const QGate& gate) {
    QubitVector list = gate.control_qubits();
    const QubitVector targets = gate.target_qubits();
    list.insert(list.end(), targets.rbegin(), targets.rend());
    return list;
}

struct SwapStep {
    double alpha, beta, gamma, delta;
    bool swapped;  // over the list with the targets exchanged
};

// Multi-controlled conjugate transposes of U4 gates, appended in order.
QCircuit swap_steps(const QGate& gate, const std::vector<SwapStep>& steps) {
    const QubitVector list = gate.qubits(), swapped = swapped_targets(gate);
    QCircuit result;
    for (const auto& s : steps) {
        const Eigen::Matrix2cd m = matrix_of(U4(0, s.alpha, s.beta, s.gamma, s.delta).dagger());
        result.append(mc_unitary_circuit(s.swapped ? swapped : list, m, false));
    }
    return result;
}

}  // namespace

QGate U4(Qubit qubit, double alpha, double beta, double gamma, double delta) {
    return gate_implementation().implement(GateType::U4, {qubit}, {}, {alpha, beta, gamma, delta});
}

std::vector<QGate> decompose_controlled_gate(const QGate& gate) {
    const GateType type = gate.gate_type();
    if (type == GateType::I || type == GateType::BARRIER) return {};
    // Nothing to take apart: no caller sends a bare one-qubit gate on purpose.
    if (gate.qubits_num() == 1) return {gate};

    const QubitVector list = gate.qubits();
    QCircuit result;
    switch (type) {
        case GateType::X: case GateType::Y: case GateType::Z: case GateType::X1:
        case GateType::Y1: case GateType::Z1: case GateType::H: case GateType::T:
        case GateType::S: case GateType::RX: case GateType::RY: case GateType::RZ:
        case GateType::RPHI: case GateType::U1: case GateType::U2: case GateType::U3:
        case GateType::U4: {
            Eigen::Matrix2cd m(gate.matrix(false));
            if (gate.is_dagger()) m.adjointInPlace();
            result = mc_unitary_circuit(list, m, false);
            break;
        }
        case GateType::CNOT:
            result = mc_unitary_circuit(list, matrix_of(X(0)), false);
            break;
        case GateType::CZ:
            result = mc_unitary_circuit(list, matrix_of(Z(0)), false);
            break;
        case GateType::CU: {
            const std::vector<double> p = gate.parameters();
            result = mc_unitary_circuit(list, matrix_of(U4(0, p[0], p[1], p[2], p[3])), false);
            if (gate.is_dagger()) result.dagger_in_place();
            break;
        }
        case GateType::CP: {
            Eigen::Matrix2cd m;
            m << 1.0, 0.0, 0.0, std::polar(1.0, gate.parameters()[0]);
            result = mc_unitary_circuit(list, m, false);
            if (gate.is_dagger()) result.dagger_in_place();
            break;
        }
        case GateType::SWAP: {
            const Eigen::Matrix2cd x = matrix_of(X(0));
            result.append(mc_unitary_circuit(list, x, false));
            result.append(mc_unitary_circuit(swapped_targets(gate), x, false));
            result.append(mc_unitary_circuit(list, x, false));
            if (gate.is_dagger()) result.dagger_in_place();
            break;
        }
        case GateType::ISWAP:
            result = swap_steps(gate, {{kPi / 2, kPi, 0, 0, false},
                                       {-kPi / 2, 2 * kPi, kPi, 0, false},
                                       {-kPi / 2, kPi, kPi, 0, true},
                                       {kPi / 2, 2 * kPi, kPi, 0, false}});
            if (gate.is_dagger()) result.dagger_in_place();
            break;
        case GateType::SQISWAP:
            result = swap_steps(gate, {{-kPi / 2, 2 * kPi, kPi, 0, false},
                                       {kPi / 2, 0, kPi / 2, kPi, true},
                                       {kPi / 2, 2 * kPi, kPi, 0, false},
                                       {kPi / 2, kPi, 0, 0, false}});
            if (gate.is_dagger()) result.dagger_in_place();
            break;
        default: {
            // The whole unitary over controls and targets, lowest qubit on bit 0.
            QubitVector sorted = list;
            std::sort(sorted.begin(), sorted.end());
            QSDecomposition qsd;
            result = qsd.decompose(gate.matrix(true), sorted, QSD, true);
            break;
        }
    }
    return result.expanded_gates();
}

}  // namespace Tavro3
