// The DAG: filling, edges, editing and reading back, with the invariant
// (index matches list, edges recorded on both ends) after every operation.
#include <gtest/gtest.h>

#include "Core/QuantumCircuit/KrausOp.h"
#include "TranspilerTestSupport.h"
#include "support/ExpectThrow.h"

using namespace Tavro3;
using trtest::expect_dag_invariant;

namespace {

// Shorthands for gates without parameters: g1 puts a gate of type t on qubit q and g2 puts one on
// a then b, so the tests can use types that have no factory of their own.
QGate g1(GateType t, Qubit q) { return QGate(t, {q}, {}); }
QGate g2(GateType t, Qubit a, Qubit b) { return QGate(t, {a, b}, {}); }

// The invariant is checked twice: once after append_gates, when the vertices and index exist but
// no edges do yet, and once after build has linked them. An edit that breaks the index is caught
// before build hides it.
DAGQCircuit built(const std::vector<QGate>& gates) {
    DAGQCircuit dag;
    dag.append_gates(gates, false);
    expect_dag_invariant(dag);
    dag.build();
    expect_dag_invariant(dag);
    return dag;
}

// Edges as (from id, to id) pairs, in list order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> edges(const DAGQCircuit& dag) {
    // Pairs come in vertex-list order, then in each vertex's successor order. The tests compare
    // whole sequences, so a change in either order fails them even when the set of edges is the
    // same.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const DAGVertex& v : dag.vertices)
        for (const DAGVertex* s : v.successors) out.push_back({v.id, s->id});
    return out;
}

using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

}  // namespace

// In "chain over three wires" the ids are 0 for CNOT(0,1), 1 for CNOT(1,2), 2 for H(0) and 3 for
// H(2). Following each wire gives 0->1 on qubit 1, 0->2 on qubit 0 and 1->3 on qubit 2. Two gates
// that share both qubits get one edge, not two.
TEST(DAGBuild, EdgesFollowEachQubitWire) {
    struct Case {
        const char* name;
        std::vector<QGate> gates;
        Edges expected;
    };
    // A barrier, or a gate on three qubits, gets no edges at all. Gates after it are not linked to
    // gates before it, even on wire 5, which the Toffoli does not touch.
    const std::vector<Case> cases = {
        {"one edge for two gates on one pair", {CNOT(0, 1), g2(GateType::CZ, 0, 1)}, {{0, 1}}},
        {"barrier cuts every wire",
         {H(0), QGate(GateType::BARRIER, {0, 1, 2}, {}), H(0)}, {}},
        {"three-qubit gate cuts other wires too",
         {g1(GateType::X, 5), QGate(GateType::TOFFOLI, {0, 1, 2}, {}), g1(GateType::X, 5)}, {}},
        {"controlled gate links through its control",
         {H(0), H(1), QGate(GateType::X, {1}, {0}, {})}, {{0, 2}, {1, 2}}},
        {"qubit 150 grows the table", {H(150), CNOT(150, 3), H(3)}, {{0, 1}, {1, 2}}},
        {"chain over three wires", {CNOT(0, 1), CNOT(1, 2), H(0), H(2)}, {{0, 1}, {0, 2}, {1, 3}}},
    };
    // Each case builds a fresh DAG; the gate list's positions are the vertex ids used in the
    // expected pairs.
    for (const Case& c : cases) {
        const DAGQCircuit dag = built(c.gates);
        EXPECT_EQ(edges(dag), c.expected) << c.name;
    }
}

// append_gates takes the gate with an empty qubit list without complaint; only build rejects it.
TEST(DAGBuild, GateWithoutQubitsIsRefused) {
    DAGQCircuit dag;
    dag.append_gates({H(0), QGate(GateType::H, QubitVector{}, {})}, false);
    expect_throw_text<std::runtime_error>([&] { dag.build(); },
                                          "DAGQCircuit::build:  Only supports single and double gate");
}

// The measure becomes an ordinary vertex of type Measure on qubit 3, with the classical bit index
// 7 as its only parameter. The full QMeasure is kept in dag.measures, so to_qprog can restore the
// bit and the readout matrix that the vertex cannot carry.
TEST(DAGFill, ProgramMeasurementsRoundTripWholly) {
    QProg p;
    p.append(H(3));
    QMeasure m(3, ClassicalBitRef(7));
    m.set_readout_matrix({{0.8, 0.2}, {0.1, 0.9}});
    p.append(m);
    p.append(QGate(GateType::BARRIER, {0, 3}, {}));
    p.set_run_per_shot(false);

    DAGQCircuit dag;
    dag.from_qprog(p, false);
    expect_dag_invariant(dag);
    ASSERT_EQ(dag.vertices.size(), 3u);
    // The measure is the second vertex in list order, after H(3) and before the barrier.
    const QGate& mv = std::next(dag.vertices.begin())->gate;
    EXPECT_EQ(mv.gate_type(), GateType::Measure);
    EXPECT_EQ(mv.target_qubits(), QubitVector{3});
    EXPECT_EQ(mv.parameters(), std::vector<double>{7.0});
    ASSERT_EQ(dag.measures.size(), 1u);

    const QProg back = dag.to_qprog();
    ASSERT_EQ(back.nodes().size(), 3u);
    const auto* measured = std::get_if<QMeasure>(&back.nodes()[1]);
    ASSERT_NE(measured, nullptr);
    EXPECT_EQ(measured->qubit(), 3u);
    EXPECT_EQ(measured->cbit().index, 7u);
    EXPECT_EQ(measured->readout_matrix(), m.readout_matrix());
    EXPECT_EQ(std::get<QGate>(back.nodes()[2]).gate_type(), GateType::BARRIER);
}

// From a circuit only H and CNOT become vertices, while a program holding the same circuit keeps
// all four. The second fill yields 4 vertices, not 6, so from_qprog replaces what the DAG held
// before.
TEST(DAGFill, CircuitDropsBarriersAndMeasuresProgramKeepsThem) {
    QCircuit c;
    c.append(H(0));
    c.append(QGate(GateType::BARRIER, {0, 1}, {}));
    c.append(QGate(GateType::Measure, {0}, {0.0}));
    c.append(CNOT(0, 1));
    DAGQCircuit dag;
    dag.from_circuit(c, false);
    expect_dag_invariant(dag);
    EXPECT_EQ(dag.vertices.size(), 2u);
    QProg p;
    p.append(c);
    dag.from_qprog(p, false);
    expect_dag_invariant(dag);
    EXPECT_EQ(dag.vertices.size(), 4u);
}

// The reported position is the node's index in the program: the Kraus operator and the conditional
// sit at 1, behind an H, and the loop at 0.
TEST(DAGFill, NodesTheDagCannotHoldAreRefused) {
    QProg kraus;
    kraus.append(H(0));
    kraus.append(KrausOp({0}, {{1, 0, 0, 1}}));
    QProg branch;
    branch.append(H(0));
    branch.append(QProg::make_conditional({{{0}, false}}, {QProg()}));
    QProg loop;
    loop.append(QProg::make_loop({0}, QProg()));
    DAGQCircuit dag;
    expect_throw_text<std::runtime_error>([&] { dag.from_qprog(kraus, false); },
        "DAGQCircuit.from_qprog: unsupported node in program. node=Kraus, position=1.");
    expect_throw_text<std::runtime_error>([&] { dag.from_qprog(branch, false); },
        "DAGQCircuit.from_qprog: unsupported node in program. node=conditional program, position=1.");
    expect_throw_text<std::runtime_error>([&] { dag.from_qprog(loop, false); },
        "DAGQCircuit.from_qprog: unsupported node in program. node=loop program, position=0.");

    // The second argument turns on pilot mode, which allows at most 5 controls. This gate has 6,
    // so the same program is refused with true and accepted as one vertex with false.
    QProg wide;
    wide.append(QGate(GateType::X, {0}, {1, 2, 3, 4, 5, 6}, {}));
    expect_throw_text<std::runtime_error>([&] { dag.from_qprog(wide, true); },
        "DAGQCircuit.from_qprog: too many control qubits for pilot mode. control_qubits_size exceeds 5.");
    // The DAG is empty after the failed calls, although the Kraus and conditional programs start
    // with an H.
    EXPECT_TRUE(dag.vertices.empty());
    dag.from_qprog(wide, false);
    EXPECT_EQ(dag.vertices.size(), 1u);
}

TEST(DAGEdit, RemoveVertexKeepsDependenciesThroughIt) {
    // H(0), CNOT(0,1), H(1): H(0) and H(1) share no qubit, so no edge is added.
    DAGQCircuit dag = built({H(0), CNOT(0, 1), H(1)});
    dag.remove_vertex(std::uint64_t(1));
    expect_dag_invariant(dag);
    EXPECT_TRUE(edges(dag).empty());

    // H(0), CNOT(0,1), CNOT(0,1): removing the middle one links the other two.
    dag = built({H(0), CNOT(0, 1), CNOT(0, 1), H(1)});
    dag.remove_vertex(std::uint64_t(1));
    expect_dag_invariant(dag);
    EXPECT_EQ(edges(dag), (Edges{{0, 2}, {2, 3}}));
    // An edit marks the cached circuit as stale, so the next read of circuit() must rebuild it.
    EXPECT_TRUE(dag.circuit_stale);

    // CNOT(0,1), X(0), CNOT(0,1): the CNOTs are already linked through qubit
    // 1, so removing X(0) adds no second edge between them, one by one or in
    // one batch.
    for (bool batch : {false, true}) {
        dag = built({CNOT(0, 1), g1(GateType::X, 0), CNOT(0, 1)});
        if (batch)
            dag.remove_vertices({1});
        else
            dag.remove_vertex(std::uint64_t(1));
        expect_dag_invariant(dag);
        EXPECT_EQ(edges(dag), (Edges{{0, 2}})) << (batch ? "batch" : "single");
    }
}

TEST(DAGEdit, InsertRemoveReindex) {
    DAGQCircuit dag = built({H(0), CNOT(0, 1), H(1), H(2)});
    // Keys are vertex ids: X(0) and Y(1) go after the CNOT (id 1), and Z(2) goes after H(2) (id
    // 3), as the list of kinds shows.
    dag.insert({{1, {g1(GateType::X, 0), g1(GateType::Y, 1)}}, {3, {g1(GateType::Z, 2)}}});
    expect_dag_invariant(dag);
    std::vector<GateType> kinds;
    for (const QGate& g : dag.gates()) kinds.push_back(g.gate_type());
    EXPECT_EQ(kinds, (std::vector<GateType>{GateType::H, GateType::CNOT, GateType::X, GateType::Y,
                                            GateType::H, GateType::H, GateType::Z}));

    // This removal does not keep the edges up to date, so build must run before the edges can be
    // read again.
    dag.remove_vertexs_need_build({1, 5});
    expect_dag_invariant(dag);
    dag.build();
    expect_dag_invariant(dag);
    // reindex renumbers the remaining vertices 0 to 4 in list order and sets next_id to the count,
    // 5.
    dag.reindex();
    expect_dag_invariant(dag);
    ASSERT_EQ(dag.vertices.size(), 5u);
    std::uint64_t expected_id = 0;
    for (const DAGVertex& v : dag.vertices) EXPECT_EQ(v.id, expected_id++);
    EXPECT_EQ(dag.next_id, 5u);

    // Id 9 is unknown, so nothing is removed, not even id 2, which exists: the check comes before
    // any removal.
    expect_throw_text<std::runtime_error>([&] { dag.remove_vertexs_need_build({2, 9}); },
                                          "DAGQCircuit::remove_vertexs_need_build: vertex not found.");
    EXPECT_EQ(dag.vertices.size(), 5u);
}

// Id 0 comes first in each batch and still survives, so every id is validated before the first
// removal.
TEST(DAGEdit, RemovingUnknownOrRemovedVerticesFailsBeforeRemovingAny) {
    DAGQCircuit dag = built({H(0), CNOT(0, 1), H(1), H(2)});
    dag.remove_vertex(std::uint64_t(2));
    // An id past the index, and one whose vertex is gone, each next to a
    // valid id that must stay.
    expect_throw_text<std::runtime_error>([&] { dag.remove_vertices({0, 4000}); },
                                          "DAGQCircuit::remove_vertex: vertex not found. id=4000.");
    expect_throw_text<std::runtime_error>([&] { dag.remove_vertices({0, 2}); },
                                          "DAGQCircuit::remove_vertex: vertex not found. id=2.");
    expect_dag_invariant(dag);
    EXPECT_EQ(dag.vertices.size(), 3u);
}

TEST(DAGEdit, InsertAfterRemovedVertexFails) {
    DAGQCircuit dag = built({H(0), H(1), H(2)});
    dag.remove_vertex(std::uint64_t(1));
    expect_dag_invariant(dag);
    // Id 1 was removed, so the key no longer names a vertex. The entry for id 0 is refused with
    // it, and next_id stays 3 because no id was used up.
    expect_throw_text<std::runtime_error>([&] { dag.insert({{0, {H(0)}}, {1, {H(1)}}}); },
                                          "DAGQCircuit::insert: index out of range");
    expect_dag_invariant(dag);
    EXPECT_EQ(dag.vertices.size(), 2u);  // nothing is inserted, not even for the entry that matched
    EXPECT_EQ(dag.next_id, 3u);
}

// pop_back drops the last vertex and clear drops them all, but neither touches the layout map or
// the layout_complete flag.
TEST(DAGEdit, PopBackAndClearKeepLayout) {
    DAGQCircuit dag = built({H(0), CNOT(0, 1)});
    dag.set_layout({{0, 4}, {1, 5}});
    dag.layout_complete = true;
    dag.pop_back();
    expect_dag_invariant(dag);
    EXPECT_EQ(dag.vertices.size(), 1u);
    dag.clear();
    expect_dag_invariant(dag);
    EXPECT_TRUE(dag.vertices.empty());
    EXPECT_EQ(dag.layout.size(), 2u);
    EXPECT_TRUE(dag.layout_complete);
}

// Reading circuit() fills the cache and clears circuit_stale. H(0) has one successor, the CNOT on
// its qubit.
TEST(DAGRead, CircuitCacheAndCopies) {
    DAGQCircuit dag = built({H(0), CNOT(0, 1), CNOT(1, 2)});
    EXPECT_EQ(dag.circuit().nodes().size(), 3u);
    EXPECT_FALSE(dag.circuit_stale);
    EXPECT_EQ(dag.successor_ids(0), std::vector<std::uint64_t>{1});

    // The copy's successor pointers must resolve through its own vertex_index, so they point into
    // the copy and not into dag.
    const DAGQCircuit copy(dag);
    expect_dag_invariant(copy);
    EXPECT_EQ(edges(copy), edges(dag));
    for (const DAGVertex& v : copy.vertices)
        for (const DAGVertex* s : v.successors) EXPECT_EQ(copy.vertex_index[s->id], s);

    // Assignment from a temporary copy must also rebuild the links inside moved.
    DAGQCircuit moved;
    moved = DAGQCircuit(dag);
    expect_dag_invariant(moved);
    EXPECT_EQ(edges(moved), edges(dag));
}
