#pragma once
// Helpers of the transpiler tests: the DAG invariant, random programs of one-
// and two-qubit gates, and the operator of a gate list from the dense
// reference (the gate kinds of the reference table written out there; the
// others taken from the matrix each gate reports, embedded independently).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"
#include "Transpiler/DAGQCircuit.h"
#include "circuit/CircuitReference.h"
#include "support/DenseReference.h"

namespace trtest {

using Tavro3::DAGQCircuit;
using Tavro3::DAGVertex;
using Tavro3::GateType;
using Tavro3::QGate;
using Tavro3::QProg;
using Tavro3::QubitVector;
using ref::Mat;
using ref::Vec;

// Every vertex of the list is indexed under its id, ids are distinct and
// below next_id, and every edge is recorded on both of its ends.
inline void expect_dag_invariant(const DAGQCircuit& dag) {
    std::set<std::uint64_t> ids;
    std::set<const DAGVertex*> members;
    for (const DAGVertex& v : dag.vertices) {
        ASSERT_LT(v.id, dag.next_id);
        ASSERT_LT(v.id, dag.vertex_index.size());
        EXPECT_EQ(dag.vertex_index[v.id], &v) << "vertex " << v.id;
        EXPECT_TRUE(ids.insert(v.id).second) << "duplicate id " << v.id;
        members.insert(&v);
    }
    std::size_t indexed = 0;
    for (const DAGVertex* p : dag.vertex_index) indexed += p != nullptr;
    EXPECT_EQ(indexed, dag.vertices.size());
    for (const DAGVertex& v : dag.vertices) {
        for (const DAGVertex* s : v.successors) {
            ASSERT_TRUE(members.count(s)) << "edge to a vertex outside the list";
            EXPECT_EQ(std::count(s->predecessors.begin(), s->predecessors.end(), &v),
                      std::count(v.successors.begin(), v.successors.end(), s));
        }
        for (const DAGVertex* p : v.predecessors) {
            ASSERT_TRUE(members.count(p)) << "edge from a vertex outside the list";
            EXPECT_EQ(std::count(p->successors.begin(), p->successors.end(), &v),
                      std::count(v.predecessors.begin(), v.predecessors.end(), p));
        }
    }
}

inline bool in_reference_table(GateType t) {
    switch (t) {
        case GateType::H: case GateType::X: case GateType::Y: case GateType::Z: case GateType::S:
        case GateType::T: case GateType::RX: case GateType::RY: case GateType::RZ:
        case GateType::CNOT: case GateType::CZ: case GateType::SWAP: case GateType::U4:
        case GateType::ORACLE:
            return true;
        default:
            return false;
    }
}

// Applies one gate to a state of n qubits.
inline void apply(Vec& state, const QGate& g) {
    if (in_reference_table(g.gate_type())) return circuit_ref::apply_gate(state, g);
    QubitVector qs = g.qubits();
    std::sort(qs.begin(), qs.end());
    const std::size_t n = std::size_t(std::log2(double(state.size())));
    state = ref::apply_on_qubits(n, qs, g.matrix(true), state);
}

// The operator of the gates of a gate list (measurements skipped), built
// column by column.
inline Mat gates_operator(std::size_t n, const std::vector<QGate>& gates) {
    const std::size_t dim = std::size_t(1) << n;
    Mat u(dim, dim);
    for (std::size_t c = 0; c < dim; ++c) {
        Vec col = Vec::Zero(Eigen::Index(dim));
        col[Eigen::Index(c)] = 1.0;
        for (const QGate& g : gates)
            if (g.gate_type() != GateType::Measure) apply(col, g);
        u.col(Eigen::Index(c)) = col;
    }
    return u;
}

// |<A, B>| / dim: 1 exactly when B is A times a phase.
inline double phase_overlap(const Mat& a, const Mat& b) {
    return std::abs((a.adjoint() * b).trace()) / double(a.rows());
}

// A random gate on n qubits: one-qubit rotations and fixed gates, every
// two-qubit kind with both qubit orders, controlled one-qubit gates, daggers.
inline QGate random_gate(std::mt19937_64& rng, std::uint64_t n) {
    static const GateType one[] = {GateType::H, GateType::X, GateType::Y, GateType::Z, GateType::S,
                                   GateType::T, GateType::RX, GateType::RY, GateType::RZ, GateType::U3};
    static const GateType two[] = {GateType::CNOT, GateType::CZ, GateType::CU, GateType::CP,
                                   GateType::MS, GateType::RYY, GateType::RXX, GateType::RZZ,
                                   GateType::RZX, GateType::ISWAP, GateType::SQISWAP, GateType::SWAP};
    std::uniform_real_distribution<double> angle(-3.14159, 3.14159);
    const std::uint64_t a = rng() % n;
    std::uint64_t b = rng() % (n - 1);
    if (b >= a) ++b;
    const auto params_for = [&](GateType t) {
        std::size_t count = 0;
        if (t == GateType::RX || t == GateType::RY || t == GateType::RZ || t == GateType::CP ||
            t == GateType::RYY || t == GateType::RXX || t == GateType::RZZ || t == GateType::RZX)
            count = 1;
        if (t == GateType::U3) count = 3;
        if (t == GateType::CU) count = 4;
        std::vector<double> p;
        for (std::size_t i = 0; i < count; ++i) p.push_back(angle(rng));
        return p;
    };
    QGate g;
    const unsigned pick = unsigned(rng() % 10);
    if (pick < 5) {
        const GateType t = one[rng() % std::size(one)];
        g = QGate(t, {a}, params_for(t));
    } else if (pick < 9) {
        const GateType t = two[rng() % std::size(two)];
        g = QGate(t, {a, b}, params_for(t));
    } else {
        const GateType t = one[rng() % std::size(one)];
        g = QGate(t, {a}, {b}, params_for(t));
    }
    if (rng() % 4 == 0) g.dagger_in_place();
    return g;
}

inline QProg random_program(std::mt19937_64& rng, std::uint64_t n, std::size_t gate_count) {
    QProg p;
    for (std::size_t i = 0; i < gate_count; ++i) p.append(random_gate(rng, n));
    return p;
}

// Chip topologies: a line 0-1-..-(n-1), and a grid numbered row by row.
inline std::vector<std::vector<int>> line_edges(int n) {
    std::vector<std::vector<int>> e;
    for (int i = 0; i + 1 < n; ++i) e.push_back({i, i + 1});
    return e;
}

inline std::vector<std::vector<int>> grid_edges(int rows, int cols) {
    std::vector<std::vector<int>> e;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int q = r * cols + c;
            if (c + 1 < cols) e.push_back({q, q + 1});
            if (r + 1 < rows) e.push_back({q, q + cols});
        }
    return e;
}

inline std::size_t two_qubit_count(const std::vector<QGate>& gates) {
    return std::size_t(std::count_if(gates.begin(), gates.end(),
                                     [](const QGate& g) { return g.qubits_num() == 2; }));
}

}  // namespace trtest
