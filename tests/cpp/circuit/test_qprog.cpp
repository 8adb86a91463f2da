// QMeasure, KrausOp, QProg (cache, copies, kinds) and the flat views of programs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "CircuitReference.h"
#include "Core/QuantumCircuit/QProg.h"

using namespace Tavro3;
using circuit_ref::gates_unitary;

namespace {

// One-target gate; controls are optional and the last argument is passed empty.
QGate gate_on(GateType type, Qubit q, QubitVector controls = {}) { return QGate(type, {q}, controls, {}); }
// The classical bit index is wrapped in a ClassicalBitRef.
QMeasure measure(Qubit q, std::uint64_t cbit) { return QMeasure(q, ClassicalBitRef(cbit)); }

// Only the kinds in order, for tests that ignore qubits.
std::vector<GateType> types(const std::vector<QGate>& gates) {
    std::vector<GateType> out;
    for (const auto& g : gates) out.push_back(g.gate_type());
    return out;
}

// Node kinds by variant index; the tests below read 0 as gate, 1 as circuit, 2 as Kraus operator,
// 3 as measure and 4 as program.
std::vector<std::size_t> indices(const ProgNodes& nodes) {
    std::vector<std::size_t> out;
    for (const auto& n : nodes) out.push_back(n.index());
    return out;
}

}  // namespace

// A new measure is named "unknown" and has the 2x2 identity as its readout matrix.
TEST(QMeasure, FieldsAndReadoutMatrix) {
    QMeasure m = measure(3, 5);
    EXPECT_EQ(m.qubit(), 3u);
    EXPECT_EQ(m.cbit().index, 5u);
    EXPECT_EQ(m.qubits(), (QubitVector{3}));
    EXPECT_EQ(m.name(), "unknown");
    EXPECT_EQ(m.readout_matrix(), (ReadoutMatrix{{1.0, 0.0}, {0.0, 1.0}}));

    // Copies taken before and after setting show the matrix is copied with the measure and not
    // shared.
    const QMeasure before(m);
    m.set_readout_matrix({{0.9, 0.1}, {0.2, 0.8}});
    const QMeasure after(m);
    EXPECT_EQ(after.readout_matrix(), (ReadoutMatrix{{0.9, 0.1}, {0.2, 0.8}}));
    EXPECT_EQ(before.readout_matrix(), (ReadoutMatrix{{1.0, 0.0}, {0.0, 1.0}}));
    // Setting the measure's own matrix back onto it must leave it equal.
    m.set_readout_matrix(m.readout_matrix());  // its own matrix: unchanged
    EXPECT_EQ(m.readout_matrix(), after.readout_matrix());

    // A measure appended to a program keeps its bit and readout matrix.
    QProg p;
    p.append(after);
    const auto& node = std::get<QMeasure>(p.nodes()[0]);
    EXPECT_EQ(node.cbit().index, 5u);
    EXPECT_EQ(node.readout_matrix(), after.readout_matrix());
}

TEST(QMeasure, ReadoutMatrixMustHoldTwoRowsOfUsableWeights) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Refused: wrong row count, wrong row length, an all-zero row, a negative weight, NaN and
    // infinity.
    const std::vector<ReadoutMatrix> bad{
        {},
        {{1.0, 0.0}},
        {{1.0, 0.0}, {0.0, 1.0}, {0.5, 0.5}},
        {{1.0}, {0.0, 1.0}},
        {{1.0, 0.0}, {}},
        {{1.0, 0.0, 0.0}, {0.0, 1.0}},
        {{0.0, 0.0}, {0.0, 1.0}},
        {{-0.1, 1.1}, {0.0, 1.0}},
        {{nan, 1.0}, {0.0, 1.0}},
        {{1.0, 0.0}, {inf, 1.0}},
    };
    QMeasure m = measure(0, 0);
    // Rows sum to 1.0 and 2.0 and are accepted.
    m.set_readout_matrix({{0.7, 0.3}, {0.0, 2.0}});  // weights need not sum to 1
    for (const auto& matrix : bad) {
        // Each refusal must leave the earlier matrix in place.
        EXPECT_THROW(m.set_readout_matrix(matrix), std::invalid_argument);
        EXPECT_EQ(m.readout_matrix(), (ReadoutMatrix{{0.7, 0.3}, {0.0, 2.0}}));
    }
}

TEST(KrausOp, IsACopiedValue) {
    // Two qubits give 16 entries per matrix and one qubit gives 4.
    KrausOp k({1, 4}, {KrausMatrix(16, {0.5, 0.0}), KrausMatrix(16, {0.0, 0.5})});
    KrausOp copy(k);
    // Assigning a new operator to the source must not reach the copy.
    k = KrausOp({2}, {KrausMatrix(4, 1.0)});
    EXPECT_EQ(copy.qubits(), (QubitVector{1, 4}));
    ASSERT_EQ(copy.kraus_matrices().size(), 2u);
    // Entry 3 of the second matrix is 0.5i.
    EXPECT_EQ(copy.kraus_matrices()[1][3], std::complex<double>(0.0, 0.5));
    EXPECT_EQ(k.qubits(), (QubitVector{2}));
}

TEST(QProgCache, QubitsInFirstSeenOrderAndIncremental) {
    QProg empty;
    EXPECT_EQ(empty.qubit_count(), 0u);
    EXPECT_TRUE(empty.qubits().empty());

    QCircuit on5;
    on5.append(gate_on(GateType::H, 5));
    QProg single(on5);
    // Qubit count is the highest qubit plus 1: qubit 5 gives 6.
    EXPECT_EQ(single.qubit_count(), 6u);
    EXPECT_EQ(single.qubits(), (QubitVector{5}));

    QProg p;
    p.append(gate_on(GateType::X, 3)).append(gate_on(GateType::X, 0, {2})).append(measure(3, 0));
    // The control 2 is listed before the target 0, and the measure's qubit 3 is not listed twice.
    EXPECT_EQ(p.qubits(), (QubitVector{3, 2, 0}));
    EXPECT_EQ(p.qubit_count(), 4u);
    // All three nodes scanned once the list is read.
    EXPECT_EQ(p.qubit_cache().scanned_nodes(), 3u);
    EXPECT_TRUE(p.qubit_cache().is_up_to_date());
    p.append(gate_on(GateType::H, 7));
    EXPECT_FALSE(p.qubit_cache().is_up_to_date());
    // The refresh scans only the new node: 4 scanned in all, and 7 raises the count to 8.
    EXPECT_EQ(p.qubits(), (QubitVector{3, 2, 0, 7}));
    EXPECT_EQ(p.qubit_count(), 8u);
    EXPECT_EQ(p.qubit_cache().scanned_nodes(), 4u);
}

TEST(QProgCache, NestedProgramContributesItsOwnOrder) {
    QProg inner;
    inner.append(gate_on(GateType::H, 6)).append(KrausOp({4, 1}, {}));
    QProg outer;
    outer.append(gate_on(GateType::H, 1)).append(inner);
    // The inner program's qubits come in its own order 6,4,1, and 1, seen earlier, is skipped.
    EXPECT_EQ(outer.qubits(), (QubitVector{1, 6, 4}));
    EXPECT_TRUE(std::get<QProg>(outer.nodes()[1]).qubit_cache().is_up_to_date());
    // Appending copies the inner program, so refreshing the outer one refreshes only the copy
    // inside it.
    EXPECT_FALSE(inner.qubit_cache().is_up_to_date());  // the source was copied, not refreshed
}

// Random programs: an incrementally refreshed cache equals one scan of the same nodes.
TEST(QProgCache, IncrementalRefreshEqualsFreshScan) {
    std::mt19937_64 rng(77);
    QubitVector all;
    for (Qubit q = 0; q < 9; ++q) all.push_back(q);
    for (int trial = 0; trial < 40; ++trial) {
        QProg p;
        for (int step = 0; step < 25; ++step) {
            switch (rng() % 6) {
                // Cases mix gates, daggered circuits, Kraus operators and measures on qubits up to
                // 11, nested programs with or without a refreshed cache, and refreshes part-way.
                case 0: p.append(circuit_ref::random_gate(rng, all, 1)); break;
                case 1: {
                    QCircuit c;
                    c.append(circuit_ref::random_gate(rng, all, 0));
                    if (rng() % 2) c.dagger_in_place();
                    p.append(c);
                    break;
                }
                case 2: p.append(KrausOp({rng() % 12}, {})); break;
                case 3: p.append(measure(rng() % 12, 0)); break;
                case 4: {
                    QProg nested;
                    nested.append(circuit_ref::random_gate(rng, all, 1));
                    if (rng() % 2) nested.qubits();
                    p.append(nested);
                    break;
                }
                default: p.qubits(); break;
            }
        }
        // Appending the same nodes to a new program and reading once gives a one-pass scan to
        // compare against.
        QProg fresh;
        for (const auto& node : p.nodes()) fresh.append(node);
        EXPECT_EQ(p.qubits(), fresh.qubits());
        EXPECT_EQ(p.qubit_count(), fresh.qubit_count());
    }
}

TEST(QProg, ConstructionFromCircuitAndDeepCopies) {
    QCircuit c;
    c.append(gate_on(GateType::H, 0));
    QProg p(c);
    ASSERT_EQ(p.nodes().size(), 1u);
    // A program built from a circuit holds that circuit as its only node, keeping its name.
    EXPECT_EQ(p.nodes()[0].index(), 1u);
    EXPECT_EQ(std::get<QCircuit>(p.nodes()[0]).name(), c.name());
    EXPECT_EQ(p.kind(), PROG_PLAIN);
    EXPECT_FALSE(p.run_per_shot());

    QProg inner;
    inner.append(gate_on(GateType::X, 2));
    QProg outer;
    outer.append(inner);
    QProg copy(outer);
    EXPECT_EQ(copy.name(), outer.name());
    // Refreshing the copy must refresh its own nested program and leave the source's nested cache
    // stale.
    copy.qubits();
    EXPECT_TRUE(std::get<QProg>(copy.nodes()[0]).qubit_cache().is_up_to_date());
    EXPECT_FALSE(std::get<QProg>(outer.nodes()[0]).qubit_cache().is_up_to_date());
}

TEST(QProg, AppendingAProgramToItselfAppendsItsFormerSelf) {
    // Both copying and moving the program into itself are checked.
    for (const bool handed_over : {false, true}) {
        QProg p;
        p.append(gate_on(GateType::H, 0)).append(gate_on(GateType::X, 1));
        if (handed_over)
            p.append(std::move(p));
        else
            p.append(p);
        // The third node holds the program as it was before the call, two gates, not itself.
        ASSERT_EQ(p.nodes().size(), 3u) << handed_over;
        const auto& nested = std::get<QProg>(p.nodes()[2]);
        EXPECT_EQ(nested.nodes().size(), 2u);
        EXPECT_EQ(types(p.expanded_gates()),
                  (std::vector<GateType>{GateType::H, GateType::X, GateType::H, GateType::X}));
    }
}

TEST(QProg, AppendingAProgramHandedOverKeepsWhatACopyKeeps) {
    QProg body;
    body.append(gate_on(GateType::H, 2));
    // make_loop takes condition bits and a body.
    QProg loop = QProg::make_loop({3}, body);
    QProg p;
    p.append(gate_on(GateType::X, 0));
    p.qubits();
    p.append(std::move(loop));
    // Moving in a loop sets the per-shot flag just as a copy would.
    EXPECT_TRUE(p.run_per_shot());
    EXPECT_EQ(p.nesting_depth(), 3u);
    // X(0) was already cached; only the loop's H(2) is added.
    EXPECT_EQ(p.qubits(), (QubitVector{0, 2}));
    ASSERT_EQ(p.nodes().size(), 2u);
    EXPECT_EQ(*std::get<QProg>(p.nodes()[1]).loop_condition(), std::vector<std::uint64_t>{3});
}

// A body taken over by a loop or a conditional keeps its nodes but none of the
// spare room its list had grown: deep nests would hold it once per level.
TEST(QProg, LoopAndConditionalBodiesKeepNoSpareRoom) {
    // 1025 appends; the check confirms the list really has spare room before it is handed over.
    const auto grown = [] {
        QProg body;
        for (int k = 0; k < 1025; ++k) body.append(gate_on(GateType::H, 0));
        EXPECT_GT(body.nodes().capacity(), body.nodes().size());
        return body;
    };
    const QProg loop = QProg::make_loop({1}, grown());
    std::vector<QProg> branches;
    branches.push_back(grown());
    // One else-only branch expression with one branch program.
    const QProg cond = QProg::make_conditional({{{}, true}}, std::move(branches));
    for (const QProg* p : {&loop, &cond}) {
        // Each body sits as the first node, a nested program.
        const auto& body = std::get<QProg>(p->nodes().at(0)).nodes();
        EXPECT_EQ(body.size(), 1025u);
        EXPECT_EQ(body.capacity(), body.size());
    }
}

TEST(QProg, ConditionalAndLoopProgramsKeepTheirDataThroughCopies) {
    QProg then_branch, else_branch, body;
    then_branch.append(gate_on(GateType::X, 0));
    else_branch.append(gate_on(GateType::Y, 1));
    body.append(gate_on(GateType::H, 2));
    const QProg cond = QProg::make_conditional({{{0, 1}, false}, {{}, true}}, {then_branch, else_branch});
    const QProg loop = QProg::make_loop({3}, body);
    // One branch expression but no branch programs is refused.
    EXPECT_THROW(QProg::make_conditional({{{0}, false}}, {}), std::invalid_argument);

    EXPECT_EQ(cond.kind(), PROG_CONDITIONAL);
    EXPECT_TRUE(cond.run_per_shot());
    ASSERT_EQ(cond.branch_exps().size(), 2u);
    EXPECT_EQ(cond.branch_exps()[0].cbits, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_TRUE(cond.branch_exps()[1].is_else);
    EXPECT_EQ(loop.kind(), PROG_LOOP);
    EXPECT_EQ(*loop.loop_condition(), (std::vector<std::uint64_t>{3}));
    // A loop's only node is its body, held as a nested program.
    EXPECT_EQ(indices(loop.nodes()), (std::vector<std::size_t>{4}));

    QProg target;
    try {
        // A plain program has no branch list, and asking for one throws with this message.
        target.branch_exps();
        FAIL() << "a plain program has no branch list";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The prog is not branch qprog. Shouldn't use branch_exps()");
    }
    // Assignment carries kind, branches and name.
    target = cond;
    EXPECT_EQ(target.kind(), PROG_CONDITIONAL);
    EXPECT_EQ(target.branch_exps().size(), 2u);
    EXPECT_EQ(target.name(), cond.name());
    // Assigning a loop drops the branches; assigning a fresh program resets kind, condition and
    // flag.
    target = loop;
    EXPECT_FALSE(target.branches().has_value());
    EXPECT_EQ(*target.loop_condition(), (std::vector<std::uint64_t>{3}));
    target = QProg();
    EXPECT_EQ(target.kind(), PROG_PLAIN);
    EXPECT_FALSE(target.loop_condition().has_value());
    EXPECT_FALSE(target.run_per_shot());

    const QProg copy(cond);
    EXPECT_EQ(copy.branch_exps()[0].cbits, cond.branch_exps()[0].cbits);
    // Appending a program whose flag is set sets this program's flag.
    QProg parent;
    // Appending a conditional sets the parent's per-shot flag.
    parent.append(copy);
    EXPECT_TRUE(parent.run_per_shot());
}

TEST(QProgFlatten, GatesNodesMeasuresAndCircuit) {
    QCircuit c;
    c.append(gate_on(GateType::X, 1)).append(gate_on(GateType::Y, 2));
    // The control covers both gates already in the circuit.
    c.control({3});
    QProg p;
    p.append(gate_on(GateType::H, 0)).append(c).append(measure(0, 0));

    const auto gates = p.expanded_gates();
    ASSERT_EQ(gates.size(), 3u);
    EXPECT_EQ(types(gates), (std::vector<GateType>{GateType::H, GateType::X, GateType::Y}));
    EXPECT_TRUE(gates[0].control_qubits().empty());
    // Flattening moves the circuit's control onto each of its gates.
    EXPECT_EQ(gates[1].control_qubits(), (QubitVector{3}));
    EXPECT_EQ(gates[2].control_qubits(), (QubitVector{3}));
    // Gates become single nodes and the measure stays as a measure.
    EXPECT_EQ(indices(p.expanded_nodes()), (std::vector<std::size_t>{0, 0, 0, 3}));
    EXPECT_EQ(indices(p.measures()), (std::vector<std::size_t>{3}));
    const QCircuit converted = p.to_circuit();
    // The converted circuit gets a new name and holds the control on each gate node, with no
    // blocks.
    EXPECT_NE(converted.name(), c.name());
    EXPECT_EQ(converted.nodes().size(), 3u);
    EXPECT_TRUE(converted.control_blocks().empty());
    EXPECT_EQ(std::get<QGate>(converted.nodes()[1]).control_qubits(), (QubitVector{3}));
}

TEST(QProgFlatten, OnlyTwoQubitFilter) {
    QProg p;
    // The count here is targets plus gate controls: X plus 1 is 2 and SWAP is 2, H alone is 1,
    // SWAP plus 7 is 3.
    p.append(QGate(GateType::X, {0}, {1}, {}))      // kept: one target, one control
        .append(QGate(GateType::SWAP, {2, 3}, {}))  // kept
        .append(gate_on(GateType::H, 4))            // dropped
        .append(QGate(GateType::SWAP, {5, 6}, {7}, {}));  // dropped
    EXPECT_EQ(types(p.expanded_gates(true)), (std::vector<GateType>{GateType::X, GateType::SWAP}));
}

TEST(QProgFlatten, DaggeredCircuitContributesReversedAdjoints) {
    QCircuit c;
    c.append(gate_on(GateType::S, 0)).append(gate_on(GateType::T, 0));
    c.dagger_in_place();
    QProg p;
    p.append(c);
    const auto gates = p.expanded_gates();
    // S then T, daggered, comes out as T† then S†, both marked daggered.
    EXPECT_EQ(types(gates), (std::vector<GateType>{GateType::T, GateType::S}));
    EXPECT_TRUE(gates[0].is_dagger() && gates[1].is_dagger());
}

TEST(QProgFlatten, ConditionalProgramsStayWholeInExpansionAndFlattenInside) {
    QCircuit branch_circuit;
    branch_circuit.append(gate_on(GateType::X, 0));
    QProg then_branch(branch_circuit), else_branch;
    else_branch.append(gate_on(GateType::Y, 1));
    const QProg cond = QProg::make_conditional({{{0}, false}, {{}, true}}, {then_branch, else_branch});
    QProg p;
    p.append(gate_on(GateType::H, 2)).append(cond).append(KrausOp({0}, {}));

    const auto expanded = p.expanded_nodes();
    // The conditional stays one program node in both views.
    EXPECT_EQ(indices(expanded), (std::vector<std::size_t>{0, 4, 2}));
    const auto& kept = std::get<QProg>(expanded[1]);
    // In the expanded view the branch still holds the circuit.
    EXPECT_EQ(std::get<QProg>(kept.nodes()[0]).nodes()[0].index(), 1u);  // circuit still there

    const auto flat = p.flattened_nodes();
    EXPECT_EQ(indices(flat), (std::vector<std::size_t>{0, 4, 2}));
    const auto& flat_cond = std::get<QProg>(flat[1]);
    EXPECT_EQ(flat_cond.name(), cond.name());
    EXPECT_EQ(flat_cond.kind(), PROG_CONDITIONAL);
    EXPECT_EQ(flat_cond.branch_exps().size(), 2u);
    // In the flattened view the branch keeps its shape but its circuit has become a gate.
    EXPECT_EQ(std::get<QProg>(flat_cond.nodes()[0]).nodes()[0].index(), 0u);  // now a gate

    // Gate expansion lists the gates of both branches, in branch order.
    EXPECT_EQ(types(p.expanded_gates()), (std::vector<GateType>{GateType::H, GateType::X, GateType::Y}));
    // A conditional's own nodes are its two branch programs.
    EXPECT_EQ(indices(cond.expanded_nodes()), (std::vector<std::size_t>{4, 4}));

    // Flattening a plain program gives a new name; flattening a conditional keeps the
    // conditional's name.
    const QProg flat_plain = p.flatten();
    EXPECT_NE(flat_plain.name(), p.name());
    EXPECT_EQ(indices(flat_plain.nodes()), (std::vector<std::size_t>{0, 4, 2}));
    EXPECT_EQ(cond.flatten().name(), cond.name());
}

TEST(QProgFlatten, ConditionalWithANonProgramNodeFailsToFlatten) {
    // Assigning over a nested conditional program's node list is not possible
    // from outside, so build the broken shape by appending to a conditional.
    QProg cond = QProg::make_conditional({{{0}, false}}, {QProg()});
    // A gate node appended after the branch program gives the conditional a node that is not a
    // program.
    cond.append(gate_on(GateType::H, 0));
    try {
        cond.flatten();
        FAIL() << "flattened a conditional program with a gate node";
    } catch (const std::bad_variant_access& e) {
        // std::bad_variant_access is what std::get throws on a node of another kind.
        EXPECT_STREQ(e.what(), "bad variant access");
    }
}

TEST(QProgFlatten, MeasuresAndKrausOnlyPrograms) {
    QProg inner;
    inner.append(measure(0, 0));
    QProg p;
    p.append(inner);
    // Only the program's own measures are listed, not those of nested programs.
    EXPECT_TRUE(p.measures().empty());

    QProg q;
    q.append(measure(1, 1)).append(KrausOp({1}, {})).append(measure(2, 2));
    EXPECT_TRUE(q.expanded_gates().empty());
    EXPECT_TRUE(q.to_circuit().nodes().empty());
    // Measures and Kraus operators keep their order in both flat views.
    EXPECT_EQ(indices(q.expanded_nodes()), (std::vector<std::size_t>{3, 2, 3}));
    EXPECT_EQ(indices(q.flattened_nodes()), (std::vector<std::size_t>{3, 2, 3}));
    EXPECT_TRUE(QProg().to_circuit().nodes().empty());
}

TEST(QProgFusable, SaysWhetherFusionKeepsTheResult) {
    QCircuit c;
    c.append(gate_on(GateType::H, 0)).append(QGate(GateType::CNOT, {0, 1}, {}));
    QProg plain;
    plain.append(c);
    QProg nested_plain;
    nested_plain.append(gate_on(GateType::X, 2));
    // H(2) follows a measure of qubit 0 and the program is still fusable.
    plain.append(nested_plain).append(measure(0, 0)).append(gate_on(GateType::H, 2)).append(measure(1, 1));
    EXPECT_TRUE(plain.is_fusable());

    QProg gate_after_measure(plain);
    // A gate on qubit 0 after qubit 0 was measured makes it not fusable.
    gate_after_measure.append(gate_on(GateType::X, 0));
    EXPECT_FALSE(gate_after_measure.is_fusable());

    QProg circuit_after_measure(plain);
    // The circuit acts on qubits 0 and 1, both measured earlier.
    circuit_after_measure.append(c);
    EXPECT_FALSE(circuit_after_measure.is_fusable());

    QProg with_kraus(plain);
    with_kraus.append(KrausOp({3}, {}));
    EXPECT_FALSE(with_kraus.is_fusable());

    QProg nested_measure;
    nested_measure.append(measure(4, 4));
    QProg with_nested_measure(plain);
    // A measure inside a nested program counts too.
    with_nested_measure.append(nested_measure);
    EXPECT_FALSE(with_nested_measure.is_fusable());

    QProg with_loop(plain);
    with_loop.append(QProg::make_loop({0}, nested_plain));
    EXPECT_FALSE(with_loop.is_fusable());
    // A loop is not fusable, whether appended or on its own.
    EXPECT_FALSE(QProg::make_loop({0}, nested_plain).is_fusable());
}

// Random programs mixing gates, circuits and nested programs: every flat view
// has the unitary of the reference.
TEST(QProgFlatten, RandomProgramsKeepTheirUnitary) {
    // Fixed seed; 5 qubits give 32x32 reference matrices.
    std::mt19937_64 rng(4242);
    constexpr std::size_t n = 5;
    QubitVector all;
    for (Qubit q = 0; q < n; ++q) all.push_back(q);
    for (int trial = 0; trial < 30; ++trial) {
        QProg p;
        ref::Mat u = ref::identity(std::size_t(1) << n);
        for (int step = 0; step < 8; ++step) {
            QCircuit c;
            ref::Mat cu = ref::identity(std::size_t(1) << n);
            for (int k = 0; k < 3; ++k) {
                const QGate g = circuit_ref::random_gate(rng, all, 1);
                c.append(g);
                // The later gate goes on the left.
                cu = circuit_ref::gate_unitary(n, g) * cu;
            }
            if (rng() % 2) {
                c.dagger_in_place();
                cu = cu.adjoint().eval();
            }
            if (rng() % 2) {
                p.append(c);
            } else {
                // About half the circuits are wrapped in a nested program, so both paths are
                // checked.
                QProg nested(c);
                p.append(nested);
            }
            // Each circuit runs after the earlier ones.
            u = cu * u;
        }
        EXPECT_LT(ref::max_abs_diff(gates_unitary(n, p.expanded_gates()), u), 1e-10);
        EXPECT_LT(ref::max_abs_diff(gates_unitary(n, p.to_circuit().expanded_gates()), u), 1e-10);
        std::vector<QGate> from_nodes;
        const QProg flat = p.flatten();
        // After flattening, each node must be a gate, or std::get throws.
        for (const auto& node : flat.nodes()) from_nodes.push_back(std::get<QGate>(node));
        EXPECT_LT(ref::max_abs_diff(gates_unitary(n, from_nodes), u), 1e-10);
    }
}
