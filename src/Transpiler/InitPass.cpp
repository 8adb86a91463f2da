// InitPass: gates on more than two qubits replaced through the
// decompositions, chosen by gate kind.
#include "Transpiler/InitPass.h"

#include <algorithm>
#include <map>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Transpiler/Decomposition/ControlledGateDecomposition.h"
#include "Transpiler/Decomposition/MultiControlledDecomposition.h"
#include "Transpiler/Decomposition/QSDecomposition.h"
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.h"
#include "Variational/VariationalGateFactories.h"
#include "Transpiler/Angles.h"

namespace Tavro3 {

using namespace angle;

namespace {

using Gates = std::vector<QGate>;

constexpr double kHalfPi = 1.5707963267948966;

void append(Gates& out, const Gates& gates) { out.insert(out.end(), gates.begin(), gates.end()); }

// The inverse of a list built for the undaggered gate.
Gates dagger_rule(const QGate& gate, Gates gates) {
    if (!gate.is_dagger()) return gates;
    for (auto& g : gates) g.dagger_in_place();
    std::reverse(gates.begin(), gates.end());
    return gates;
}

QubitVector with(QubitVector controls, Qubit q) {
    controls.push_back(q);
    return controls;
}

QubitVector sorted(QubitVector qubits) {
    std::sort(qubits.begin(), qubits.end());
    return qubits;
}

// Kinds without a unitary action of their own are left in place.
bool kept_as_is(const QGate& gate) { return gate.gate_type() >= GateType::BARRIER; }

// X on `target` controlled by `controls` plus `extra`.
Gates controlled_x(const QubitVector& controls, Qubit extra, Qubit target) {
    const QubitVector c = with(controls, extra);
    return decompose_multi_controlled_x(X(target).control(c), c, target);
}

// Z on `target` controlled by `controls` plus `extra`.
Gates controlled_z(const QubitVector& controls, Qubit extra, Qubit target) {
    const QubitVector c = with(controls, extra);
    return decompose_multi_controlled_phase(P(target, kPi).control(c), c, target);
}

Gates controlled_rotation(const QGate& rotation, const QubitVector& controls, Qubit target) {
    return decompose_multi_controlled_su2(rotation.control(controls), controls.size(), controls, target);
}

Gates controlled_one_qubit(const QGate& gate, const QubitVector& controls, Qubit target) {
    return decompose_multi_controlled_unitary(gate.control(controls), controls, target);
}

// The two-qubit rotations RZZ, RXX, RYY, RZX through CNOT RZ CNOT, each
// piece carrying the gate's controls.
Gates two_qubit_rotation(const QGate& gate) {
    const QubitVector c = gate.control_qubits(), t = gate.target_qubits();
    const Qubit a = t[0], b = t[1];
    const double theta = gate.parameters().at(0);
    const Gates cx = controlled_x(c, a, b);
    const Gates rz = controlled_rotation(RZ(b, theta), c, b);
    auto h = [&](Qubit q) { return controlled_one_qubit(H(q), c, q); };
    auto rx = [&](Qubit q, double angle) { return controlled_rotation(RX(q, angle), c, q); };
    Gates out;
    switch (gate.gate_type()) {
        case GateType::RYY:
            for (const auto& part : {rx(a, kHalfPi), rx(b, kHalfPi), cx, rz, cx, rx(a, -kHalfPi), rx(b, -kHalfPi)})
                append(out, part);
            break;
        case GateType::RXX:
            for (const auto& part : {h(a), h(b), cx, rz, cx, h(a), h(b)}) append(out, part);
            break;
        case GateType::RZX:
            for (const auto& part : {h(b), cx, rz, cx, h(b)}) append(out, part);
            break;
        default:  // RZZ
            for (const auto& part : {cx, rz, cx}) append(out, part);
            break;
    }
    return dagger_rule(gate, out);
}

// Every gate of a decomposition on the targets, carrying the controls too:
// one-qubit gates as multi-controlled gates, CZ as a multi-controlled phase
// and every other two-qubit gate as a multi-controlled X (a CNOT).
Gates controlled_circuit(const Gates& gates, const QubitVector& controls) {
    Gates out;
    for (const QGate& g : gates) {
        const QubitVector q = g.qubits();
        if (q.size() == 1) {
            const GateType type = g.gate_type();
            if (type == GateType::RX || type == GateType::RY || type == GateType::RZ)
                append(out, controlled_rotation(g, controls, q[0]));
            else
                append(out, controlled_one_qubit(g, controls, q[0]));
        } else if (g.gate_type() == GateType::CZ) {
            append(out, controlled_z(controls, q[0], q[1]));
        } else {
            append(out, controlled_x(controls, q[0], q[1]));
        }
    }
    return out;
}

// The whole unitary of the gate over its qubits in ascending order.
Gates shannon(const QGate& gate) {
    QSDecomposition qsd;
    return qsd.decompose(gate.matrix(true), sorted(gate.qubits()), QSD, true).expanded_gates();
}

// An uncontrolled TOFFOLI as the network of a doubly controlled X, on the
// qubit its matrix flips: the pair of basis states it swaps differs in that
// qubit's bit.
Gates toffoli(const QGate& gate) {
    const QubitVector q = sorted(gate.qubits());
    const Eigen::MatrixXcd m = gate.matrix(true);
    for (Eigen::Index col = 0; col < m.cols(); ++col) {
        Eigen::Index row = 0;
        m.col(col).cwiseAbs().maxCoeff(&row);
        const auto flip = std::size_t(row ^ col);
        if (flip == 0) continue;
        for (std::size_t j = 0; j < q.size(); ++j)
            if (flip == (std::size_t(1) << j)) {
                QubitVector controls;
                for (std::size_t k = 0; k < q.size(); ++k)
                    if (k != j) controls.push_back(q[k]);
                return TOFFOLI_NETWORK(controls[0], controls[1], q[j]);
            }
        break;
    }
    return shannon(gate);
}

Gates oracle(const QGate& gate) {
    const QubitVector c = gate.control_qubits(), t = gate.target_qubits();
    if (c.empty()) return shannon(gate);
    if (t.size() == 1) return decompose_multi_controlled_unitary(gate, c, t[0]);
    // matrix_expanded() reads the targets in ascending order.
    QSDecomposition qsd;
    const Gates inner = qsd.decompose(gate.matrix_expanded(), sorted(t), QSD, true).expanded_gates();
    return dagger_rule(gate, controlled_circuit(inner, c));
}

// Any other kind on two targets: its own 4x4 unitary synthesised over CZ,
// every piece carrying the controls.
Gates two_target(const QGate& gate) {
    const TwoQubitBasisDecomposer decomposer;
    const QCircuit inner = decomposer.decompose(gate.matrix_expanded(), sorted(gate.target_qubits()));
    Gates out;
    const QubitVector c = gate.control_qubits();
    for (const QGate& g : inner.expanded_gates()) {
        const QubitVector q = g.qubits();
        if (q.size() == 1)
            append(out, controlled_one_qubit(g, c, q[0]));
        else
            append(out, controlled_z(c, q[0], q[1]));
    }
    return dagger_rule(gate, out);
}

}  // namespace

InitPass::InitPass(const std::string& name, int enabled) : TranspilationPass(name, enabled) {}

std::vector<QGate> InitPass::replacement(const QGate& gate) {
    const QubitVector c = gate.control_qubits(), t = gate.target_qubits();
    const std::size_t n = c.size();
    switch (gate.gate_type()) {
        case GateType::X:
            return decompose_multi_controlled_x(gate, c, t[0]);
        case GateType::Z:
            return decompose_multi_controlled_phase(P(t[0], kPi), c, t[0]);
        case GateType::P:
            return decompose_multi_controlled_phase(gate, c, t[0]);
        case GateType::RX: case GateType::RY: case GateType::RZ:
            return dagger_rule(gate, decompose_multi_controlled_su2(gate, n, c, t[0]));
        case GateType::CNOT:
            return controlled_x(c, t[0], t[1]);
        case GateType::CZ:
            return controlled_z(c, t[0], t[1]);
        case GateType::CU: {
            const QubitVector c2 = with(c, t[0]);
            const QGate u = gate_implementation().implement(GateType::U4, {t[1]}, {}, gate.parameters());
            return dagger_rule(gate, decompose_multi_controlled_unitary(u.control(c2), c2, t[1]));
        }
        case GateType::CP: {
            const QubitVector c2 = with(c, t[0]);
            const QGate p = P(t[1], gate.parameters().at(0)).control(c2);
            return dagger_rule(gate, decompose_multi_controlled_phase(p, c2, t[1]));
        }
        case GateType::RYY: case GateType::RXX: case GateType::RZZ: case GateType::RZX:
            return two_qubit_rotation(gate);
        case GateType::SWAP: {
            Gates out = controlled_x(c, t[0], t[1]);
            append(out, controlled_x(c, t[1], t[0]));
            append(out, controlled_x(c, t[0], t[1]));
            return dagger_rule(gate, out);
        }
        case GateType::ORACLE:
            return oracle(gate);
        case GateType::TOFFOLI:
            return c.empty() ? toffoli(gate) : decompose_controlled_gate(gate);
        default:
            if (t.size() == 1) return decompose_multi_controlled_unitary(gate, c, t[0]);
            return two_target(gate);
    }
}

namespace {

// The decompositions are exact up to a global phase, and the Shannon steps
// drop it. Simulating a transpiled program must give the same state as the
// program itself, phase included: a replacement on at most kPhaseQubits
// qubits (all of them the gate's own) gets one U4 gate that restores it.
constexpr std::size_t kPhaseQubits = 6;

void restore_global_phase(const QGate& gate, Gates& gates) {
    QubitVector qubits = sorted(gate.qubits());
    if (qubits.size() > kPhaseQubits || gates.empty()) return;
    for (const QGate& g : gates)
        for (Qubit q : g.qubits())
            if (!std::binary_search(qubits.begin(), qubits.end(), q)) return;
    const MatrixXcd want = gate.matrix(true);
    const QGate block = QProg().block_to_gate(gates, qubits);
    const MatrixXcd got = qubits.size() == 1 ? block.matrix(true) : block.oracle_matrix();
    const std::complex<double> overlap = (want.adjoint() * got).trace();
    const double dim = double(want.rows());
    // Only a replacement equal up to phase is corrected.
    if (std::abs(std::abs(overlap) - dim) > 1e-9 * dim) return;
    const std::complex<double> phase = overlap / std::abs(overlap);
    if (std::abs(phase - 1.0) < 1e-14) return;
    gates.push_back(U4(qubits[0], Eigen::Matrix2cd(std::conj(phase) * Eigen::Matrix2cd::Identity())));
}

}  // namespace

void InitPass::run(DAGQCircuit& dag, const TranspilationParameter&) {
    std::map<std::uint64_t, std::vector<QGate>> additions;
    std::vector<std::uint64_t> removals;
    for (const DAGVertex& v : dag.vertices) {
        check_cancelled();
        if (v.gate.qubits_num() <= 2 || kept_as_is(v.gate)) continue;
        additions[v.id] = replacement(v.gate);
        restore_global_phase(v.gate, additions[v.id]);
        removals.push_back(v.id);
    }
    dag.insert(additions);
    dag.remove_vertexs_need_build(removals);
    dag.reindex();
    dag.build();
}

QCircuit InitPass::decompose_circuit(const QCircuit& circuit) {
    QCircuit result(circuit);
    result.clear();
    for (const QGate& gate : circuit.expanded_gates()) {
        check_cancelled();
        if (gate.qubits_num() <= 2 || kept_as_is(gate)) {
            result.append(gate);
            continue;
        }
        std::vector<QGate> gates;
        switch (gate.gate_type()) {
            case GateType::ORACLE:
                gates = shannon(gate);
                break;
            case GateType::TOFFOLI:
                gates = gate.control_qubits().empty() ? toffoli(gate) : decompose_controlled_gate(gate);
                break;
            default:
                gates = decompose_controlled_gate(gate);
                break;
        }
        for (const QGate& g : gates) result.append(g);
    }
    return result;
}

DAGQCircuit InitPass::operate(const QCircuit& circuit, const TranspilationParameter&) {
    DAGQCircuit dag;
    dag.from_circuit(decompose_circuit(circuit), false);
    return dag;
}

}  // namespace Tavro3
