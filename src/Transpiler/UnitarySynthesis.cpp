// One two-qubit block multiplied into its 4x4 unitary and replaced by U4 gates
// (a tensor product) or one ORACLE gate.
#include "Transpiler/UnitarySynthesis.h"

#include <algorithm>
#include <complex>
#include <stdexcept>

#include "Transpiler/MatrixHelpers.h"

namespace Tavro3 {

void unitary_synthesis(const DAGQCircuit& dag, const Block2q& block, int index,
                       std::vector<QCircuit>& slots, std::vector<unsigned char>& flags) {
    std::size_t two_qubit_gates = 0;
    for (std::size_t id : block.vertex_ids) {
        const QGate& gate = dag.vertex_index[id]->gate;
        if (static_cast<int>(gate.gate_type()) >= static_cast<int>(GateType::BARRIER) ||
            is_projector_gate(gate))
            return;
        if (gate.qubits().size() == 2) ++two_qubit_gates;
    }
    if (two_qubit_gates < 2) return;

    std::vector<std::size_t> pair = block.qubits;
    std::sort(pair.begin(), pair.end());
    const Qubit lo = pair[0];
    const Qubit hi = pair[1];

    // Index bit 0 belongs to the smaller qubit, as in QGate::matrix(true);
    // later gates multiply from the left.
    const Eigen::Matrix2cd identity = Eigen::Matrix2cd::Identity();
    Eigen::Matrix4cd u = Eigen::Matrix4cd::Identity();
    for (std::size_t id : block.vertex_ids) {
        const QGate& gate = dag.vertex_index[id]->gate;
        const QubitVector qs = gate.qubits();
        if (qs.size() == 1) {
            const Eigen::Matrix2cd g = gate.matrix(true);
            if (qs[0] == lo)
                u = kron_2x2(identity, g) * u;
            else if (qs[0] == hi)
                u = kron_2x2(g, identity) * u;
            else
                throw std::runtime_error("unitary_synthesis error");
        } else {
            const Eigen::Matrix4cd g = gate.matrix(true);
            u = g * u;
        }
    }

    QCircuit& slot = slots[std::size_t(index)];
    if (is_kron_product(u)) {
        Eigen::Matrix2cd a, b;
        split_kron_product(u, a, b);
        // A factor that is the identity up to a phase is dropped; its phase
        // goes to the other factor, so the replacement keeps the block's
        // global phase and a fused simulation equals the unfused one.
        const bool drop_a = equal_up_to_phase(a, identity, 1e-12);
        const bool drop_b = equal_up_to_phase(b, identity, 1e-12);
        if (drop_a && drop_b) {
            const std::complex<double> phase = a(0, 0) * b(0, 0);
            if (std::abs(phase - 1.0) > 1e-12) slot.append(U4(lo, phase * identity));
        } else if (drop_a) {
            slot.append(U4(lo, a(0, 0) * b));
        } else if (drop_b) {
            slot.append(U4(hi, b(0, 0) * a));
        } else {
            slot.append(U4(hi, a));
            slot.append(U4(lo, b));
        }
    } else {
        slot.append(QGate(QubitVector{lo, hi}, Eigen::MatrixXcd(u)));
    }
    flags[std::size_t(index)] = 1;
}

}  // namespace Tavro3
