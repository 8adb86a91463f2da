// The program walker: circuit walk (order, adjoints, stacked controls),
// conditional and loop programs, and the pre-processing pass.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/QProgProcessor.h"
#include "SimTestSupport.h"
#include "support/StopAtAsk.h"

using namespace Tavro3;
using simtest::prog_of;
using simtest::gate;
using simtest::measure;

namespace {

// One record per node the walker hands to a Recorder. `what` is the gate's name, or "M" for a
// measurement. Equality compares all four fields, so the tests' expected vectors pin down order,
// targets, controls and the dagger flag at once.
struct Visit {
    std::string what;  // gate name, "M", "K"
    QubitVector targets;
    QubitVector controls;  // gate's own followed by the walk's stack, sorted
    bool dagger = false;
    bool operator==(const Visit& o) const {
        return what == o.what && targets == o.targets && controls == o.controls && dagger == o.dagger;
    }
};

// Lets gtest print a Visit when a comparison fails. "+" marks a dagger, and qubit indices are run
// together with no separator, so controls {5, 6, 9} print as "c569".
std::ostream& operator<<(std::ostream& os, const Visit& v) {
    os << v.what << (v.dagger ? "+" : "") << " t";
    for (auto q : v.targets) os << q;
    os << " c";
    for (auto q : v.controls) os << q;
    return os;
}

// A walker that records what it is sent and reads classical bits from a map.
class Recorder : public QProgProcessor {
public:
    // Every gate and measurement in the order the walker sent them.
    std::vector<Visit> visits;
    // The classical bits that get_cbit_vals reads. Only measurements write them, and they always
    // write true.
    std::map<std::size_t, bool> bits;
    // Counts calls to get_cbit_vals: one for each condition the walker evaluates. The loop tests
    // use it to count condition checks.
    std::size_t bit_reads = 0;
    // When set, process_gate throws before recording anything. It lets a test check that the walk
    // state survives an exception.
    bool throw_on_gate = false;

    // Merges the gate's own controls with the walk's control stack and sorts them, so the recorded
    // controls do not depend on nesting order. The recorded dagger is the XOR of the walk's flag
    // and the gate's: S^+ walked under a dagger records as plain S.
    void process_gate(const QGate& g) override {
        if (throw_on_gate) throw std::runtime_error("gate refused");
        QubitVector controls = g.control_qubits();
        controls.insert(controls.end(), m_walk.control_stack.begin(), m_walk.control_stack.end());
        std::sort(controls.begin(), controls.end());
        visits.push_back({g.name(), g.target_qubits(), controls, m_walk.is_dagger != g.is_dagger()});
    }
    void process_measure(const QMeasure& m) override {
        visits.push_back({"M", {m.qubit()}, {}, false});
        bits[m.cbit().index] = true;
    }
    // A bit that no measurement has written reads false, as in the "unwritten bit reads false"
    // branch case.
    std::vector<bool> get_cbit_vals(const std::vector<std::size_t>& cbits) override {
        ++bit_reads;
        std::vector<bool> out;
        for (auto b : cbits) out.push_back(bits.count(b) ? bits[b] : false);
        return out;
    }
};

// A walker that leaves slots 1 and 4 to the base.
class Bare : public QProgProcessor {
public:
    // Overrides only gates and measurements, so process_karus and get_cbit_vals reach the base
    // class, which throws.
    void process_gate(const QGate&) override {}
    void process_measure(const QMeasure&) override {}
};

}  // namespace

TEST(Walker, DaggeredCircuitWithDaggeredSubcircuitAppliesItInWrittenOrder) {
    QCircuit inner;
    inner.append(gate(GateType::H, {0})).append(gate(GateType::S, {1}));
    inner.dagger_in_place();
    QCircuit outer;
    outer.append(gate(GateType::X, {2})).append(inner);
    outer.dagger_in_place();  // (X; (H; S)^+)^+ = H; S; X^+

    Recorder r;
    // The outer dagger reverses the walk and flips every flag, and the inner dagger flips H and S
    // back. They arrive undaggered in their written order, and only X carries a dagger.
    r.process_circuit(outer);
    const std::vector<Visit> expected = {
        {"H", {0}, {}, false}, {"S", {1}, {}, false}, {"X", {2}, {}, true}};
    EXPECT_EQ(r.visits, expected);
}

TEST(Walker, DaggeredWalkReversesAndDaggersEveryGate) {
    QCircuit c;
    c.append(gate(GateType::T, {0})).append(gate(GateType::S, {1}).dagger());
    Recorder r;
    // Presetting the dagger flag daggers the whole walk: the gates come in reverse order, and the
    // S that was already daggered comes out plain.
    r.walk_state().is_dagger = true;
    r.process_circuit(c);
    const std::vector<Visit> expected = {{"S", {1}, {}, false}, {"T", {0}, {}, true}};
    EXPECT_EQ(r.visits, expected);
    // The walker restores the flag after the circuit, rather than leaving it cleared.
    EXPECT_TRUE(r.walk_state().is_dagger);
}

TEST(Walker, NestedControlsStackOntoInnerGatesAndOnlyCoverNodesPresent) {
    QCircuit inner;
    inner.append(gate(GateType::X, {0}));
    inner.control({6});
    QCircuit outer;
    outer.append(inner);
    outer.control({5});
    outer.append(gate(GateType::H, {1}));  // appended after the control: not controlled

    Recorder r;
    // The preset 9 reaches every gate. X gets 5 from the outer circuit and 6 from its own, and H
    // gets only 9 because it was appended after the outer control.
    r.walk_state().control_stack = {9};
    r.process_circuit(outer);
    const std::vector<Visit> expected = {{"X", {0}, {5, 6, 9}, false}, {"H", {1}, {9}, false}};
    EXPECT_EQ(r.visits, expected);
    // Only the preset entry is left on the stack after the walk.
    EXPECT_EQ(r.walk_state().control_stack, (std::vector<std::size_t>{9}));
}

TEST(Walker, WalkStateIsUnchangedWhenAHandlerThrowsInsideACircuit) {
    QCircuit c;
    c.append(gate(GateType::X, {0}));
    c.control({3});
    Recorder r;
    r.walk_state().is_dagger = true;
    r.walk_state().control_stack = {4};
    r.throw_on_gate = true;
    // The gate throws while the walker has pushed control 3 and, being under a dagger, has flipped
    // its walk state.
    EXPECT_THROW(r.process_circuit(c), std::runtime_error);
    // The pushed control and the dagger flag are both undone on the way out of the exception.
    EXPECT_TRUE(r.walk_state().is_dagger);
    EXPECT_EQ(r.walk_state().control_stack, (std::vector<std::size_t>{4}));
}

TEST(Walker, BranchEntriesAreTriedInOrder) {
    // Branch i holds X on qubit i, so the one recorded target names the branch that ran.
    const auto branch_prog = [](std::vector<BranchExp> branches) {
        std::vector<QProg> progs;
        for (std::size_t i = 0; i < branches.size(); ++i)
            progs.push_back(prog_of({gate(GateType::X, {i})}));
        return QProg::make_conditional(branches, progs);
    };
    struct Case {
        const char* name;
        std::vector<BranchExp> branches;
        std::map<std::size_t, bool> bits;
        // The index of the branch expected to run, or -1 when none runs.
        int taken;  // -1 none
    };
    // An entry is taken when every bit it lists reads 1, and the first such entry wins. An empty
    // list always passes. An entry flagged true is taken once the earlier entries fail, even
    // though its bit reads 0.
    const std::vector<Case> cases = {
        {"empty list is taken", {{{}, false}}, {}, 0},
        {"unwritten bit reads false", {{{3}, false}}, {}, -1},
        {"all bits one", {{{0, 1}, false}, {{}, false}}, {{0, true}, {1, true}}, 0},
        {"one bit zero", {{{0, 1}, false}, {{2}, false}}, {{0, true}, {1, false}, {2, true}}, 1},
        {"else taken after others fail", {{{0}, false}, {{0}, true}}, {{0, false}}, 1},
        {"nothing taken", {{{0}, false}, {{1}, false}}, {{0, false}}, -1},
    };
    for (const Case& c : cases) {
        Recorder r;
        r.bits = c.bits;
        r.process_prog(branch_prog(c.branches));
        if (c.taken < 0) {
            EXPECT_TRUE(r.visits.empty()) << c.name;
        } else {
            ASSERT_EQ(r.visits.size(), 1u) << c.name;
            EXPECT_EQ(r.visits[0].targets, QubitVector{std::uint64_t(c.taken)}) << c.name;
        }
    }
}

TEST(Walker, LoopRunsWhileBitsAreOneAndStopsAtTheCap) {
    const std::string cap_text =
        "Warrning: The loop body of qwhile node has been processed max_loop_times(10000).";
    // Both conditions stay true for ever: bit 0 is preset and the body never measures, and an
    // empty list always passes. Each run stops only at the cap.
    for (std::vector<std::uint64_t> condition : {std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{}}) {
        Recorder r;
        r.bits[0] = true;
        const QProg loop = QProg::make_loop(condition, prog_of({gate(GateType::X, {0})}));
        try {
            r.process_prog(loop);
            FAIL() << "loop cap not reached";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), cap_text);
        }
        // The body runs exactly 10000 times before the walker throws the cap text.
        EXPECT_EQ(r.visits.size(), 10000u);
        EXPECT_EQ(r.bit_reads, 10000u);  // the 10000th run is not followed by a read
    }
}

TEST(Walker, LoopWithFalseConditionReadsOnceAndRunsNothing) {
    Recorder r;
    // Bit 0 was never written, so it reads false: the condition is read once and the body never
    // runs.
    r.process_prog(QProg::make_loop({0}, prog_of({gate(GateType::X, {0})})));
    EXPECT_TRUE(r.visits.empty());
    EXPECT_EQ(r.bit_reads, 1u);
}

TEST(Walker, BaseSlotsReportTheirTexts) {
    Bare b;
    try {
        b.process_karus(KrausOp({0}, {{1, 0, 0, 1}}));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "must be implemented by subclass.");
    }
    try {
        b.get_cbit_vals({0});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "must be implemented by subclass.");
    }
}

namespace {

// Resets the walk state with true, pre-processes the program's top-level nodes and reports whether
// every measurement comes last. When `out` is given, the whole recorder is copied into it, so the
// caller can inspect the measured qubits and bits.
bool measure_at_end_of(const QProg& p, Recorder* out = nullptr) {
    Recorder r;
    r.reset_walk_state(true);
    r.pre_process_operations(QProgProcessor::nodes_to_walk(p));
    if (out) *out = r;
    return r.is_measure_at_end();
}

}  // namespace

TEST(Walker, PreProcessingFindsGatesAfterMeasurements) {
    QCircuit controlled;
    controlled.append(gate(GateType::X, {1}));
    controlled.control({0});
    // Taken only when bit 0 reads 1, with X on qubit 0 in its body.
    const QProg then_cond = QProg::make_conditional({{{0}, false}}, {prog_of({gate(GateType::X, {0})})});
    struct Case {
        const char* name;
        QProg prog;
        bool at_end;
    };
    const std::vector<Case> cases = {
        {"X on the measured qubit", prog_of({measure(0, 0), gate(GateType::X, {0})}), false},
        {"X on another qubit", prog_of({measure(0, 0), gate(GateType::X, {1})}), true},
        {"circuit controlled by the measured qubit", prog_of({measure(0, 0), controlled}), false},
        {"gate controlled by the measured qubit",
         prog_of({measure(0, 0), gate(GateType::X, {1}, {}, {0})}), false},
        {"nested plain program", prog_of({measure(0, 0), prog_of({gate(GateType::H, {0})})}), false},
        // A classical bit taken over by a later measurement still leaves its
        // first qubit measured.
        {"qubit whose bit was taken over",
         prog_of({measure(0, 0), measure(1, 0), gate(GateType::X, {0})}), false},
        // Conditions read classical bits that a single run never writes.
        {"conditional program", prog_of({measure(1, 0), then_cond}), false},
        {"conditional program alone", then_cond, false},
    };
    for (const Case& c : cases) EXPECT_EQ(measure_at_end_of(c.prog), c.at_end) << c.name;
}

TEST(Walker, PreProcessingRecordsTheLastQubitOfEachBit) {
    Recorder r;
    EXPECT_TRUE(measure_at_end_of(prog_of({measure(0, 0), measure(1, 0)}), &r));
    // Bit 0 is measured twice, from qubit 0 and then qubit 1. Only the later qubit, 1, is kept for
    // it.
    EXPECT_EQ(r.walk_state().measure_qubits, (std::vector<std::size_t>{1}));
    EXPECT_EQ(r.walk_state().measure_cbits, (std::vector<std::size_t>{0}));

    EXPECT_TRUE(measure_at_end_of(prog_of({measure(2, 0), measure(2, 1)}), &r));
    // One qubit measured into two bits keeps both pairs, in order: qubit 2 for bit 0 and qubit 2
    // for bit 1.
    EXPECT_EQ(r.walk_state().measure_qubits, (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(r.walk_state().measure_cbits, (std::vector<std::size_t>{0, 1}));
}

TEST(Walker, KrausNodeBeforeAnyClearingIsAnInvalidNode) {
    try {
        // The Kraus node is reached while the at-end flag is still set, since no measurement has
        // come before it, and pre-processing refuses it.
        measure_at_end_of(prog_of({gate(GateType::H, {0}), KrausOp({0}, {{1, 0, 0, 1}})}));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid node.");
    }
    // Once a gate has cleared the flag, later nodes are not examined.
    EXPECT_FALSE(measure_at_end_of(
        prog_of({measure(0, 0), gate(GateType::X, {0}), KrausOp({0}, {{1, 0, 0, 1}})})));
}

// Ctrl-C during the walk that gathers a run's measured classical bits ends
// it, also inside a nested program: each node of each program walked asks
// the check. Asks 1-3 go to the top program's nodes, 4 to the loop's body
// node, 5-6 to the body's gate and measurement; the check stops at ask 6, the
// walk's last node. Without asks in the walk it returns as if no stop had
// been said.
TEST(Walker, AStopSaidDuringTheMeasuredBitsWalkEndsIt) {
    using test_support::StopAtAsk;
    const QProg body = prog_of({gate(GateType::X, {1}), measure(1, 3)});
    const QProg prog =
        prog_of({gate(GateType::H, {0}), measure(0, 0), QProg::make_loop({0}, body)});
    // Bit 3 is measured only inside the loop body, and it is still gathered. This walk runs before
    // the check is armed, so its asks are not counted.
    ASSERT_EQ(QProgProcessor::measured_cbits(prog), (std::vector<std::size_t>{0, 3}));
    const int stop_at = 6;
    // Arms the test hook to signal a stop on its sixth ask; `asks` counts the asks made.
    StopAtAsk::arm(stop_at);
    bool cancelled = false;
    try {
        // The scope installs the check for the walk below. Leaving it by the exception ends the
        // install.
        CancellationScope scope(&StopAtAsk::check);
        QProgProcessor::measured_cbits(prog);
    } catch (const Cancelled&) {
        cancelled = true;
    }
    EXPECT_TRUE(cancelled) << "returned after " << StopAtAsk::asks << " asks";
    // Exactly six asks were made: the walk stopped at the stop and made no asks after it.
    EXPECT_EQ(StopAtAsk::asks, stop_at);
}
