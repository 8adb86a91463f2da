#pragma once
// Reference unitaries of gates, gate lists and fused gates, built from a small
// table of gate kinds with the dense reference (not from the gate matrices of
// the code under test), plus random gates for the circuit and program tests.
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "support/DenseReference.h"

namespace circuit_ref {

using ref::cd;
using ref::Mat;
using Tavro3::GateType;
using Tavro3::QGate;
using Tavro3::QubitVector;

constexpr double kPi = 3.14159265358979323846;

inline Mat rz(double theta) {
    return ref::m2(std::exp(cd(0, -theta / 2)), 0, 0, std::exp(cd(0, theta / 2)));
}

// The matrix of a gate kind on its operand qubits (bit j = operands[j]) and
// the operand list itself; CNOT and CZ become X or Z controlled by their
// first target.
struct KindMatrix {
    Mat u;
    QubitVector operands;
    QubitVector extra_controls;
};

inline KindMatrix kind_matrix(const QGate& g) {
    const auto t = g.target_qubits();
    const auto p = g.parameters();
    switch (g.gate_type()) {
        case GateType::H: return {ref::hadamard(), {t[0]}, {}};
        case GateType::X: return {ref::pauli_x(), {t[0]}, {}};
        case GateType::Y: return {ref::pauli_y(), {t[0]}, {}};
        case GateType::Z: return {ref::pauli_z(), {t[0]}, {}};
        case GateType::S: return {ref::m2(1, 0, 0, cd(0, 1)), {t[0]}, {}};
        case GateType::T: return {ref::m2(1, 0, 0, std::exp(cd(0, kPi / 4))), {t[0]}, {}};
        case GateType::RX: return {ref::pauli_rotation(ref::pauli_x(), p[0]), {t[0]}, {}};
        case GateType::RY: return {ref::pauli_rotation(ref::pauli_y(), p[0]), {t[0]}, {}};
        case GateType::RZ: return {rz(p[0]), {t[0]}, {}};
        case GateType::CNOT: return {ref::pauli_x(), {t[1]}, {t[0]}};
        case GateType::CZ: return {ref::pauli_z(), {t[1]}, {t[0]}};
        case GateType::SWAP: {
            Mat s = Mat::Zero(4, 4);
            s(0, 0) = s(3, 3) = s(1, 2) = s(2, 1) = 1.0;
            return {s, {t[0], t[1]}, {}};
        }
        case GateType::U4: {
            // e^{i alpha} RZ(beta) RY(gamma) RZ(delta)
            const Mat m = std::exp(cd(0, p[0])) * rz(p[1]) *
                          ref::pauli_rotation(ref::pauli_y(), p[2]) * rz(p[3]);
            return {m, {t[0]}, {}};
        }
        case GateType::ORACLE: {
            // Two targets: bit j = j-th listed; otherwise bit j = j-th smallest.
            QubitVector operands = t;
            if (operands.size() != 2) std::sort(operands.begin(), operands.end());
            return {g.oracle_matrix(), operands, {}};
        }
        default: throw std::invalid_argument("no reference matrix for this gate kind");
    }
}

// A gate as one matrix over its qubits (bit j = qubits[j]): its kind's matrix
// controlled by its controls, its dagger flag applied.
struct GateOperator {
    Mat u;
    QubitVector qubits;
};

inline GateOperator gate_operator(const QGate& g) {
    KindMatrix k = kind_matrix(g);
    QubitVector qubits = k.operands;
    std::size_t nctrl = 0;
    for (auto c : k.extra_controls) qubits.push_back(c), ++nctrl;
    for (auto c : g.control_qubits()) qubits.push_back(c), ++nctrl;
    Mat u = ref::controlled(k.u, nctrl);
    if (g.is_dagger()) u = u.adjoint().eval();
    return {u, qubits};
}

// Full operator of one gate on n qubits.
inline Mat gate_unitary(std::size_t n, const QGate& g) {
    const KindMatrix k = kind_matrix(g);
    QubitVector controls = k.extra_controls;
    for (auto c : g.control_qubits()) controls.push_back(c);
    const Mat full = ref::embed_controlled(n, k.operands, controls, k.u);
    return g.is_dagger() ? Mat(full.adjoint()) : full;
}

// Applies a gate to a state vector directly (for registers too large for
// full operators).
inline void apply_gate(ref::Vec& state, const QGate& g) {
    const GateOperator op = gate_operator(g);
    const std::size_t k = op.qubits.size();
    const std::size_t local = std::size_t(1) << k;
    ref::Vec out = ref::Vec::Zero(state.size());
    for (std::size_t i = 0; i < std::size_t(state.size()); ++i) {
        std::size_t col = 0, base = i;
        for (std::size_t j = 0; j < k; ++j) {
            if ((i >> op.qubits[j]) & 1) col |= std::size_t(1) << j;
            base &= ~(std::size_t(1) << op.qubits[j]);
        }
        for (std::size_t row = 0; row < local; ++row) {
            std::size_t target = base;
            for (std::size_t j = 0; j < k; ++j) {
                if ((row >> j) & 1) target |= std::size_t(1) << op.qubits[j];
            }
            out[target] += op.u(row, col) * state[i];
        }
    }
    state = out;
}

// Operator of a gate list applied in order (the first gate acts first), built
// column by column with apply_gate.
inline Mat gates_unitary(std::size_t n, const std::vector<QGate>& gates) {
    const std::size_t dim = std::size_t(1) << n;
    Mat u(dim, dim);
    for (std::size_t c = 0; c < dim; ++c) {
        ref::Vec column = ref::Vec::Zero(dim);
        column[c] = 1.0;
        for (const auto& g : gates) apply_gate(column, g);
        u.col(c) = column;
    }
    return u;
}

// `u` acting only where every qubit of `controls` is 1 (u must not touch them).
inline Mat control_operator(std::size_t n, const QubitVector& controls, const Mat& u) {
    const std::size_t dim = std::size_t(1) << n;
    Mat r = u;
    for (std::size_t i = 0; i < dim; ++i) {
        bool on = true;
        for (auto c : controls) on = on && ((i >> c) & 1);
        if (!on) {
            r.row(i).setZero();
            r(i, i) = 1.0;
        }
    }
    return r;
}

// A random gate from the reference table on the allowed qubits, with up to
// max_controls extra control qubits.
inline QGate random_gate(std::mt19937_64& rng, const QubitVector& allowed, int max_controls) {
    static const GateType one[] = {GateType::H, GateType::X, GateType::Y, GateType::Z, GateType::S,
                                   GateType::T, GateType::RX, GateType::RY, GateType::RZ};
    static const GateType two[] = {GateType::CNOT, GateType::CZ, GateType::SWAP};
    QubitVector pool(allowed);
    std::shuffle(pool.begin(), pool.end(), rng);
    std::uniform_real_distribution<double> angle(-kPi, kPi);
    const bool use_two = pool.size() >= 2 && rng() % 3 == 0;
    const std::size_t nt = use_two ? 2 : 1;
    const GateType type = use_two ? two[rng() % 3] : one[rng() % 9];
    QubitVector targets(pool.begin(), pool.begin() + nt);
    const std::size_t room = pool.size() - nt;
    const std::size_t nc = std::min<std::size_t>(room, rng() % (max_controls + 1));
    QubitVector controls(pool.begin() + nt, pool.begin() + nt + nc);
    std::vector<double> params;
    if (type == GateType::RX || type == GateType::RY || type == GateType::RZ) params.push_back(angle(rng));
    QGate g(type, targets, controls, params);
    if (rng() % 4 == 0) g.dagger_in_place();
    return g;
}

}  // namespace circuit_ref
