#pragma once
// Unitary of a gate list on n qubits, multiplied out from each gate's own
// expanded matrix with the dense reference (never from the code under test).
#include <algorithm>
#include <complex>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "support/DenseReference.h"

namespace decomp_test {

// U := (M on `qubits`) * U, bit j of M standing for qubits[j] as in
// ref::embed, done row group by row group so that 8-qubit products stay cheap.
inline void apply_to_rows(std::size_t n, const ref::Qubits& qubits, const ref::Mat& m, ref::Mat& u) {
    const std::size_t sub = std::size_t(1) << qubits.size();
    std::vector<std::size_t> offset(sub, 0);
    std::size_t mask = 0;
    for (std::size_t j = 0; j < qubits.size(); ++j) mask |= std::size_t(1) << qubits[j];
    for (std::size_t r = 0; r < sub; ++r)
        for (std::size_t j = 0; j < qubits.size(); ++j)
            if ((r >> j) & 1) offset[r] |= std::size_t(1) << qubits[j];
    ref::Mat rows(Eigen::Index(sub), u.cols());
    for (std::size_t x = 0; x < (std::size_t(1) << n); ++x) {
        if (x & mask) continue;
        for (std::size_t r = 0; r < sub; ++r) rows.row(Eigen::Index(r)) = u.row(Eigen::Index(x + offset[r]));
        rows = (m * rows).eval();
        for (std::size_t r = 0; r < sub; ++r) u.row(Eigen::Index(x + offset[r])) = rows.row(Eigen::Index(r));
    }
}

// Product of the gates in execution order: the first gate acts first.
inline ref::Mat gates_unitary(std::size_t n, const std::vector<Tavro3::QGate>& gates) {
    ref::Mat u = ref::identity(std::size_t(1) << n);
    for (const auto& gate : gates) {
        ref::Qubits qubits = gate.qubits();
        std::sort(qubits.begin(), qubits.end());  // matrix(true) is in ascending order
        apply_to_rows(n, qubits, gate.matrix(true), u);
    }
    return u;
}

inline ref::Mat circuit_unitary(std::size_t n, const Tavro3::QCircuit& circuit) {
    return gates_unitary(n, circuit.expanded_gates());
}

// max |A - e^{i phase} B| with the phase taken from the largest entry of B.
inline double distance_up_to_phase(const ref::Mat& a, const ref::Mat& b) {
    Eigen::Index r = 0, c = 0;
    b.cwiseAbs().maxCoeff(&r, &c);
    const std::complex<double> phase = a(r, c) / b(r, c);
    return ref::max_abs_diff(a, (phase / std::abs(phase)) * b);
}

// Number of gates of a kind in a list.
inline int count_type(const std::vector<Tavro3::QGate>& gates, Tavro3::GateType type) {
    return int(std::count_if(gates.begin(), gates.end(),
                             [type](const Tavro3::QGate& g) { return g.gate_type() == type; }));
}

}  // namespace decomp_test
