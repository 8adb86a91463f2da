#pragma once
// Helpers of the simulation tests: gate construction, an independent table of
// gate unitaries with the simulator's qubit conventions, density-matrix
// evolution and a statistical check of sampled counts.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/KrausOp.h"
#include "Core/QuantumCircuit/QProg.h"
#include "support/DenseReference.h"

namespace simtest {

using Tavro3::GateType;
using Tavro3::QGate;
using Tavro3::QubitVector;
using ref::cd;
using ref::Mat;
using ref::Vec;

inline QGate gate(GateType type, QubitVector targets, std::vector<double> params = {},
                  QubitVector controls = {}) {
    QGate g = Tavro3::gate_implementation().implement(type, targets, {}, params);
    if (!controls.empty()) g = g.control(controls);
    return g;
}

// A program of the given nodes, in order.
inline Tavro3::QProg prog_of(std::initializer_list<Tavro3::ProgNode> nodes) {
    Tavro3::QProg p;
    for (const auto& n : nodes) p.append(n);
    return p;
}

// A matrix's entries in the order a Kraus operator holds them.
inline Tavro3::KrausMatrix flat(const Mat& m) {
    return Tavro3::KrausMatrix(m.data(), m.data() + m.size());
}

inline Tavro3::QMeasure measure(std::uint64_t qubit, std::uint64_t cbit) {
    return Tavro3::QMeasure(qubit, Tavro3::ClassicalBitRef(cbit));
}

// The gate's own unitary, written out here independently of the circuit core.
inline Mat base_unitary(const QGate& g) {
    const std::vector<double> p = g.parameters();
    const cd i(0, 1);
    switch (g.gate_type()) {
        case GateType::H: return ref::hadamard();
        case GateType::X: return ref::pauli_x();
        case GateType::Y: return ref::pauli_y();
        case GateType::Z: return ref::pauli_z();
        case GateType::S: return ref::m2(1, 0, 0, i);
        case GateType::T: return ref::m2(1, 0, 0, std::exp(i * (M_PI / 4)));
        case GateType::RX: return ref::pauli_rotation(ref::pauli_x(), p[0]);
        case GateType::RY: return ref::pauli_rotation(ref::pauli_y(), p[0]);
        case GateType::RZ: return ref::pauli_rotation(ref::pauli_z(), p[0]);
        case GateType::CNOT: return ref::controlled(ref::pauli_x(), 1);  // bit 1 control
        case GateType::CZ: return ref::controlled(ref::pauli_z(), 1);
        case GateType::SWAP: {
            Mat m = Mat::Zero(4, 4);
            m(0, 0) = m(3, 3) = m(1, 2) = m(2, 1) = 1;
            return m;
        }
        case GateType::ORACLE: return g.oracle_matrix();
        default: ADD_FAILURE() << "no reference unitary for gate type " << int(g.gate_type());
    }
    return Mat();
}

// Full operator of a gate on n qubits, daggered when its flag (xor `dagger`)
// is set. Qubit conventions of the simulator: CNOT, CZ and SWAP take their
// first target as the high bit of the matrix; a two-target oracle its first
// target as bit 0; three targets and more the j-th smallest as bit j.
inline Mat gate_operator(std::size_t n, const QGate& g, bool dagger = false) {
    Mat u = base_unitary(g);
    if (g.is_dagger() != dagger) u = u.adjoint().eval();
    QubitVector targets = g.target_qubits();
    if (targets.size() == 2 && g.gate_type() != GateType::ORACLE) std::swap(targets[0], targets[1]);
    if (targets.size() >= 3) std::sort(targets.begin(), targets.end());
    return ref::embed_controlled(n, targets, g.control_qubits(), u);
}

inline Vec zero_state(std::size_t n) {
    Vec v = Vec::Zero(Eigen::Index(1) << n);
    v[0] = 1;
    return v;
}

// Of a list of amplitudes or of a simulator's state.
template <class Allocator>
Vec to_vec(const std::vector<std::complex<double>, Allocator>& a) {
    return Eigen::Map<const Vec>(a.data(), Eigen::Index(a.size()));
}
inline std::vector<std::complex<double>> to_std(const Vec& v) {
    return std::vector<std::complex<double>>(v.data(), v.data() + v.size());
}

// Equal up to a global phase.
inline double phase_free_distance(const Vec& a, const Vec& b) {
    const cd overlap = b.dot(a);  // <b|a>
    const cd phase = std::abs(overlap) > 0 ? overlap / std::abs(overlap) : cd(1);
    return (a - phase * b).cwiseAbs().maxCoeff();
}

// ---- density matrices ----------------------------------------------------
inline Mat evolve(const Mat& rho, const Mat& u) { return u * rho * u.adjoint(); }

inline Mat apply_channel(const Mat& rho, const std::vector<Mat>& kraus) {
    Mat out = Mat::Zero(rho.rows(), rho.cols());
    for (const Mat& k : kraus) out += k * rho * k.adjoint();
    return out;
}

// Probability of each outcome string (highest classical bit first) when qubit
// qubits[j] is read into classical bit j, j = 0 .. k-1 (bits 0 .. k-1 all used).
inline std::map<std::string, double> outcome_probabilities(const Mat& rho,
                                                           const std::vector<std::size_t>& qubits) {
    std::map<std::string, double> probs;
    for (Eigen::Index i = 0; i < rho.rows(); ++i) {
        std::string s(qubits.size(), '0');
        for (std::size_t j = 0; j < qubits.size(); ++j)
            if ((i >> qubits[j]) & 1) s[qubits.size() - 1 - j] = '1';
        probs[s] += rho(i, i).real();
    }
    return probs;
}

// Every outcome's count within 5 standard deviations of its expectation (plus
// one count for rounding), and no outcome of probability 0 seen.
inline void expect_counts_match(const std::unordered_map<std::string, std::size_t>& counts,
                                const std::map<std::string, double>& probs, std::size_t shots) {
    std::size_t total = 0;
    for (const auto& [s, c] : counts) {
        total += c;
        EXPECT_TRUE(probs.count(s)) << "unexpected outcome " << s;
    }
    EXPECT_EQ(total, shots);
    for (const auto& [s, p] : probs) {
        const auto it = counts.find(s);
        const double seen = it == counts.end() ? 0.0 : double(it->second);
        const double mean = double(shots) * p;
        const double sigma = std::sqrt(double(shots) * p * (1 - p));
        if (p < 1e-12) {
            EXPECT_EQ(seen, 0.0) << "outcome " << s << " has probability 0";
            continue;
        }
        EXPECT_LE(std::abs(seen - mean), 5 * sigma + 1.0)
            << "outcome " << s << ": seen " << seen << ", expected " << mean;
    }
}

}  // namespace simtest
