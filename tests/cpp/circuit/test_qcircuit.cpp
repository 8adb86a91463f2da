// QCircuit: dagger runs, control blocks, qubit cache, expansion, and random
// circuits against the dense reference.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "CircuitReference.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"

using namespace Tavro3;
using circuit_ref::gates_unitary;

namespace {

// Builds a gate with one target and no controls; the last constructor argument is always passed
// empty.
QGate gate_on(GateType type, Qubit q) { return QGate(type, {q}, {}); }

// Gates compared by what they apply: kind, qubits, dagger flag.
struct GateView {
    GateType type;
    QubitVector targets;
    QubitVector controls;
    bool dagger;
    // All four fields must match, so a gate with the right kind and targets still fails a test if
    // its controls or dagger flag differ.
    bool operator==(const GateView& o) const {
        return type == o.type && targets == o.targets && controls == o.controls && dagger == o.dagger;
    }
};

// Lets gtest print a mismatching GateView as kind, targets, controls and a dag mark, instead of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const GateView& v) {
    os << "{" << v.type << " t[";
    for (auto q : v.targets) os << q << " ";
    os << "] c[";
    for (auto q : v.controls) os << q << " ";
    return os << "]" << (v.dagger ? " dag" : "") << "}";
}

// Keeps the gates' order, so comparing two views checks both what is applied and in which
// sequence.
std::vector<GateView> view(const std::vector<QGate>& gates) {
    std::vector<GateView> out;
    for (const auto& g : gates) {
        out.push_back({g.gate_type(), g.target_qubits(), g.control_qubits(), g.is_dagger()});
    }
    return out;
}

// Reduces each dagger segment to its count and flag, so tests compare the run layout and nothing
// else.
std::vector<std::pair<std::uint64_t, bool>> runs(const QCircuit& c) {
    std::vector<std::pair<std::uint64_t, bool>> out;
    for (const auto& s : c.dagger_segments()) out.emplace_back(s.count, s.dagger);
    return out;
}

// A = X(0), B = Y(1), C = Z(2), D = H(3), E = S(4)
QGate A() { return gate_on(GateType::X, 0); }
QGate B() { return gate_on(GateType::Y, 1); }
QGate C() { return gate_on(GateType::Z, 2); }
QGate D() { return gate_on(GateType::H, 3); }
QGate E() { return gate_on(GateType::S, 4); }
// A() to E() carry no controls and no dagger flag, so the expected controls and flag are given
// here separately.
GateView v(const QGate& g, bool dag = false, QubitVector ctrl = {}) {
    return {g.gate_type(), g.target_qubits(), ctrl, dag};
}

}  // namespace

// One in-place dagger over A,B,C gives a single run {3,true} and the reversed order C†,B†,A†; a
// second dagger leaves one run {3,false} rather than removing it, and restores A,B,C.
TEST(QCircuitDagger, RunsReverseAndMarkNodes) {
    QCircuit c;
    c.append(A()).append(B()).append(C());
    c.dagger_in_place();
    EXPECT_EQ(runs(c), (std::vector<std::pair<std::uint64_t, bool>>{{3, true}}));
    EXPECT_EQ(c.dagger_count(), 3u);
    EXPECT_EQ(view(c.expanded_gates()), (std::vector<GateView>{v(C(), true), v(B(), true), v(A(), true)}));
    c.dagger_in_place();
    EXPECT_EQ(runs(c), (std::vector<std::pair<std::uint64_t, bool>>{{3, false}}));
    EXPECT_EQ(view(c.expanded_gates()), (std::vector<GateView>{v(A()), v(B()), v(C())}));

    QCircuit alt;
    alt.append(A()).dagger_in_place();
    alt.append(B()).dagger_in_place();
    alt.append(C()).dagger_in_place();
    // Trace: [A†]; append B and dagger gives [B†,A]; append C and dagger gives [C†,A†,B]. The two
    // adjacent true runs are kept separate, not merged.
    EXPECT_EQ(runs(alt), (std::vector<std::pair<std::uint64_t, bool>>{{1, true}, {1, true}, {1, false}}));
    EXPECT_EQ(view(alt.expanded_gates()), (std::vector<GateView>{v(C(), true), v(A(), true), v(B())}));
    const std::vector<bool> expected_flags{true, true, false, false, false};
    // Only three nodes exist, so positions 3 and 4 lie past the end and must read false.
    for (std::uint64_t pos = 0; pos < expected_flags.size(); ++pos) {
        EXPECT_EQ(alt.is_dagger_at(pos), expected_flags[pos]) << pos;
    }

    QCircuit two;
    two.append(A()).append(B()).dagger_in_place();
    two.append(C()).append(D()).append(E()).dagger_in_place();
    // [A,B] daggered gives [B†,A†]; appending C,D,E and daggering reverses everything to
    // E†,D†,C†,A,B, which is one run of 3 daggered gates and one of 2 plain ones.
    EXPECT_EQ(runs(two), (std::vector<std::pair<std::uint64_t, bool>>{{3, true}, {2, false}}));
    EXPECT_EQ(view(two.expanded_gates()),
              (std::vector<GateView>{v(E(), true), v(D(), true), v(C(), true), v(A()), v(B())}));
}

TEST(QCircuitDagger, CopyingDaggerLeavesSourceAndEmptyCircuitGetsNoRun) {
    QCircuit c;
    c.append(A()).append(B());
    // dagger() returns a new circuit; the source must keep no segments, a count of zero and its
    // original order.
    const QCircuit d = c.dagger();
    EXPECT_TRUE(c.dagger_segments().empty());
    EXPECT_EQ(c.dagger_count(), 0u);
    EXPECT_EQ(view(c.expanded_gates()), (std::vector<GateView>{v(A()), v(B())}));
    QCircuit in_place(c);
    in_place.dagger_in_place();
    // The copying form and the in-place form must agree on both gates and runs.
    EXPECT_EQ(view(d.expanded_gates()), view(in_place.expanded_gates()));
    EXPECT_EQ(runs(d), runs(in_place));

    // An empty circuit gets no run from a dagger, and asking about position 0 returns false
    // instead of failing.
    QCircuit empty;
    empty.dagger_in_place();
    EXPECT_TRUE(empty.dagger_segments().empty());
    EXPECT_FALSE(empty.is_dagger_at(0));
}

TEST(QCircuitControl, BlocksCoverTheNodesPresentWhenOpened) {
    QCircuit c;
    c.append(A());
    // Each control call opens a block over the nodes present at that moment: here one node.
    c.control({5});
    c.append(B());
    c.control({6});
    // The later call on two nodes also adds 6 to the first block's list, so A ends with {5,6}
    // while B has only {6}.
    ASSERT_EQ(c.control_blocks().size(), 2u);
    EXPECT_EQ(c.control_blocks()[0].count, 1u);
    EXPECT_EQ(c.control_blocks()[0].controls, (QubitVector{5, 6}));
    EXPECT_EQ(c.control_blocks()[1].count, 2u);
    EXPECT_EQ(c.control_blocks()[1].controls, (QubitVector{6}));
    EXPECT_EQ(view(c.expanded_gates()), (std::vector<GateView>{v(A(), false, {5, 6}), v(B(), false, {6})}));
    EXPECT_EQ(c.control_qubits(), (QubitVector{5, 6}));
    // Circuit controls come first in the qubit list, then gate qubits in first-seen order.
    EXPECT_EQ(c.qubits(), (QubitVector{5, 6, 0, 1}));
    try {
        // Reusing 5 must throw with this exact message.
        c.control({5});
        FAIL() << "control qubit 5 accepted twice";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "You have set an illegal control qubit 5.");
    }
}

// The inner circuit's gates each get 5 and 6 exactly once, even though both calls cover them.
TEST(QCircuitControl, NestedCircuitReceivesEveryControlOnce) {
    QCircuit inner;
    inner.append(A()).append(C());
    QCircuit c;
    c.append(inner);
    c.control({5});
    c.append(B());
    c.control({6});
    EXPECT_EQ(view(c.expanded_gates()),
              (std::vector<GateView>{v(A(), false, {5, 6}), v(C(), false, {5, 6}), v(B(), false, {6})}));
}

TEST(QCircuitControl, EdgeCases) {
    QCircuit empty_first;
    // A control on an empty circuit opens a block of count 0, so A appended later stays
    // uncontrolled while 4 is still listed as a control and as the first qubit.
    empty_first.control({4});
    ASSERT_EQ(empty_first.control_blocks().size(), 1u);
    EXPECT_EQ(empty_first.control_blocks()[0].count, 0u);
    empty_first.append(A());
    EXPECT_EQ(empty_first.control_qubits(), (QubitVector{4}));
    EXPECT_EQ(empty_first.qubits(), (QubitVector{4, 0}));
    EXPECT_EQ(view(empty_first.expanded_gates()), (std::vector<GateView>{v(A())}));

    QCircuit no_block;
    // An empty control list opens no block at all.
    no_block.append(A()).control({});
    EXPECT_TRUE(no_block.control_blocks().empty());

    // A refused qubit refuses the whole list: the qubits before it are not added.
    QCircuit partial;
    partial.append(A());
    // 0 is A's target and is refused, and 7 is not added either.
    EXPECT_THROW(partial.control({7, 0}), std::runtime_error);
    EXPECT_TRUE(partial.control_qubits().empty());
    EXPECT_TRUE(partial.control_blocks().empty());
    // A qubit used as a gate's control is refused too.
    QCircuit gate_control;
    gate_control.append(QGate(GateType::X, {0}, {3}, {}));
    EXPECT_THROW(gate_control.control({3}), std::runtime_error);
}

TEST(QCircuitCache, ConstructedCountAndLateQubits) {
    // The count given here seeds qubits 0, 1 and 2; the H on 5 is listed after them, and the cache
    // size is the highest qubit plus 1, so 6.
    QCircuit c(3);
    c.append(gate_on(GateType::H, 5));
    EXPECT_EQ(c.qubits(), (QubitVector{0, 1, 2, 5}));
    EXPECT_EQ(c.qubit_cache().size(), 6u);
    EXPECT_TRUE(c.qubit_cache().is_up_to_date());
    // Appending marks the cache stale even though qubit 1 is already listed.
    c.append(gate_on(GateType::H, 1));
    EXPECT_FALSE(c.qubit_cache().is_up_to_date());
    // Control and dagger leave the cache alone when nothing moves onto other nodes.
    c.qubits();
    c.dagger_in_place();
    EXPECT_TRUE(c.qubit_cache().is_up_to_date());
}

// The filter counts circuit controls: H(0) plus control 3 makes 2 qubits and is kept, CNOT(1,2)
// plus 3 makes 3 and is dropped, X(4) has 1 and is dropped, SWAP(5,6) has 2 and is kept.
TEST(QCircuitExpand, OnlyTwoQubitCountsCircuitControls) {
    QCircuit c;
    c.append(gate_on(GateType::H, 0)).append(QGate(GateType::CNOT, {1, 2}, {}));
    c.control({3});
    c.append(gate_on(GateType::X, 4)).append(QGate(GateType::SWAP, {5, 6}, {}));
    const auto gates = c.expanded_gates(true);
    ASSERT_EQ(gates.size(), 2u);
    EXPECT_EQ(gates[0].gate_type(), GateType::H);
    EXPECT_EQ(gates[1].gate_type(), GateType::SWAP);
}

TEST(QCircuit, ClearAndCopiesKeepNames) {
    QCircuit c;
    c.append(A());
    c.control({3});
    c.dagger_in_place();
    const std::string name = c.name();
    const std::string reg = c.qubit_cache().name();
    QCircuit copy(c);
    EXPECT_EQ(copy.name(), name);
    // clear empties nodes, blocks, segments, qubits and cache, but keeps the circuit's and the
    // cache's names.
    c.clear();
    EXPECT_EQ(c.name(), name);
    EXPECT_EQ(c.qubit_cache().name(), reg);
    EXPECT_TRUE(c.nodes().empty());
    EXPECT_TRUE(c.control_blocks().empty());
    EXPECT_TRUE(c.dagger_segments().empty());
    EXPECT_EQ(c.dagger_count(), 0u);
    EXPECT_TRUE(c.qubits().empty());
    EXPECT_EQ(c.qubit_cache().size(), 0u);
    // The copy is deep and unaffected.
    EXPECT_EQ(copy.nodes().size(), 1u);
    // The copy still holds A with both the dagger and the control on 3.
    EXPECT_EQ(view(copy.expanded_gates()), (std::vector<GateView>{v(A(), true, {3})}));
}

// A control block that covers only part of the circuit must stay on its nodes
// through a dagger.
TEST(QCircuitDagger, PartialControlBlockFollowsItsNodes) {
    QCircuit c;
    c.append(A());
    c.control({5});
    c.append(B());
    const std::size_t n = 6;
    // 6 qubits so that control qubit 5 fits in the reference matrix.
    const ref::Mat u = gates_unitary(n, c.expanded_gates());
    c.dagger_in_place();
    // The block moves with A: after reversal A is last, daggered and controlled by 5, while B gets
    // no control.
    EXPECT_EQ(view(c.expanded_gates()), (std::vector<GateView>{v(B(), true), v(A(), true, {5})}));
    EXPECT_LT(ref::max_abs_diff(gates_unitary(n, c.expanded_gates()), u.adjoint()), 1e-12);
    // The controls now sit on the nodes and are still the circuit's controls.
    EXPECT_EQ(c.control_qubits(), (QubitVector{5}));
    // Three qubits, 0, 1 and 5, with the control 5 first.
    const auto qs = c.qubits();
    ASSERT_EQ(qs.size(), 3u);
    EXPECT_EQ(qs.front(), 5u);
    EXPECT_EQ(std::set<Qubit>(qs.begin(), qs.end()), (std::set<Qubit>{0, 1, 5}));
    // 5 is still a circuit control after the dagger, so it is refused again.
    EXPECT_THROW(c.control({5}), std::runtime_error);
    QCircuit twice(c);
    twice.dagger_in_place();
    // Daggering twice must give back the first unitary.
    EXPECT_LT(ref::max_abs_diff(gates_unitary(n, twice.expanded_gates()), u), 1e-12);
    EXPECT_EQ(twice.control_qubits(), (QubitVector{5}));
    // A later control joins them; a further dagger keeps them all.
    c.control({4});
    // Controls are listed in the order they were added.
    EXPECT_EQ(c.control_qubits(), (QubitVector{5, 4}));
    c.append(QGate(GateType::X, {2}, {}));
    c.dagger_in_place();
    EXPECT_EQ(c.control_qubits(), (QubitVector{5, 4}));
    const auto after = c.qubits();
    // After another dagger, both controls stay first among the five qubits 5,4,0,1,2.
    EXPECT_EQ(QubitVector(after.begin(), after.begin() + 2), (QubitVector{5, 4}));
    EXPECT_EQ(after.size(), 5u);
    c.clear();
    EXPECT_TRUE(c.control_qubits().empty());
}

namespace {

// Reference matrices are 2^6 = 64 square.
constexpr std::size_t kQubits = 6;

// A random circuit with the unitary and qubit set worked out apart from QCircuit, for comparison.
struct Built {
    QCircuit circuit;
    ref::Mat unitary;
    std::set<Qubit> used;
};

QubitVector all_qubits() {
    QubitVector q;
    for (Qubit i = 0; i < kQubits; ++i) q.push_back(i);
    return q;
}

// Left-multiplies `u` by the gate's operator, column by column (cheaper than
// a dense product with the embedded gate).
void apply_to_columns(ref::Mat& u, const QGate& g) {
    // Each column of u goes through the gate on its own, so the loop leaves G*u in u.
    for (Eigen::Index c = 0; c < u.cols(); ++c) {
        ref::Vec column = u.col(c);
        circuit_ref::apply_gate(column, g);
        u.col(c) = column;
    }
}

// Builds a random circuit of appends, nested circuits, controls and daggers,
// tracking its unitary and used qubits independently.
Built build_random(std::mt19937_64& rng, int depth) {
    // Starts from the 64x64 identity and an empty qubit set.
    Built b{QCircuit(), ref::identity(std::size_t(1) << kQubits), {}};
    // Between 4 and 11 steps.
    const int steps = 4 + static_cast<int>(rng() % 8);
    for (int s = 0; s < steps; ++s) {
        // r in 0..9: 0 to 4 append a gate, 5 nests a circuit when depth allows, 6 adds controls, 7
        // daggers, and the rest, including 5 at depth 0, refresh the cache.
        const int r = static_cast<int>(rng() % 10);
        if (r <= 4) {
            const QGate g = circuit_ref::random_gate(rng, all_qubits(), 1);
            b.circuit.append(g);
            apply_to_columns(b.unitary, g);
            for (auto q : g.qubits()) b.used.insert(q);
        } else if (r == 5 && depth > 0) {
            Built inner = build_random(rng, depth - 1);
            b.circuit.append(inner.circuit);
            // The inner circuit runs after what is already there, so its unitary goes on the left.
            b.unitary = inner.unitary * b.unitary;
            b.used.insert(inner.used.begin(), inner.used.end());
        } else if (r == 6) {
            // Only qubits no gate or control has used are picked, so control never refuses them.
            QubitVector free;
            for (Qubit q = 0; q < kQubits; ++q) {
                if (!b.used.count(q)) free.push_back(q);
            }
            std::shuffle(free.begin(), free.end(), rng);
            // Keeps 1 or 2 qubits, or fewer if fewer are free.
            free.resize(std::min<std::size_t>(free.size(), 1 + rng() % 2));
            b.circuit.control(free);
            b.unitary = circuit_ref::control_operator(kQubits, free, b.unitary);
            b.used.insert(free.begin(), free.end());
        } else if (r == 7) {
            b.circuit.dagger_in_place();
            // eval builds the adjoint before it is assigned back into the same matrix.
            b.unitary = b.unitary.adjoint().eval();
        } else {
            b.circuit.qubits();  // refresh the cache part-way
        }
    }
    return b;
}

}  // namespace

// A fixed seed makes any failing trial reproducible through the trial number.
TEST(QCircuitRandom, ExpandedGatesDaggerAndCacheMatchReference) {
    std::mt19937_64 rng(20240611);
    for (int trial = 0; trial < 120; ++trial) {
        Built b = build_random(rng, 2);
        SCOPED_TRACE(trial);
        const auto gates = b.circuit.expanded_gates();
        EXPECT_LT(ref::max_abs_diff(gates_unitary(kQubits, gates), b.unitary), 1e-10);
        EXPECT_LT(ref::max_abs_diff(gates_unitary(kQubits, b.circuit.dagger().expanded_gates()),
                                    b.unitary.adjoint()), 1e-10);
        EXPECT_LT(ref::max_abs_diff(gates_unitary(kQubits, b.circuit.dagger().dagger().expanded_gates()),
                                    b.unitary), 1e-10);
        // Wrapping in a program and converting back must keep the unitary.
        QProg prog(b.circuit);
        EXPECT_LT(ref::max_abs_diff(gates_unitary(kQubits, prog.to_circuit().expanded_gates()), b.unitary),
                  1e-10);

        // The cache lists every used qubit once, and the count is the highest plus 1.
        const auto qs = b.circuit.qubits();
        const std::set<Qubit> listed(qs.begin(), qs.end());
        EXPECT_EQ(listed, b.used);
        const auto& cache = b.circuit.qubit_cache().qubits();
        EXPECT_EQ(std::set<Qubit>(cache.begin(), cache.end()).size(), cache.size());
        // Highest qubit plus 1, or 0 for an empty cache.
        const std::uint64_t highest = cache.empty() ? 0 : *std::max_element(cache.begin(), cache.end()) + 1;
        EXPECT_EQ(b.circuit.qubit_cache().size(), highest);
    }
}
