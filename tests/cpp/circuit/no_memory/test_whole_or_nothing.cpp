// Every operation that changes a gate, circuit, program, noise model, DAG or
// variational circuit in place is whole or not at all: refused input, or an
// allocation refused at any point of the call, leaves the object exactly as
// it was (names, qubits, controls, dagger flags, angles, matrices, labels).
// The allocation cases run in a child process each, every allocation index
// refused in turn (operator new and the malloc family that Eigen uses).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Transpiler/DAGQCircuit.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"
#include "circuit/no_memory/EveryAllocation.h"
#include "circuit/no_memory/SampleValues.h"
#include "circuit/no_memory/ValueText.h"
#include "support/InChild.h"

using namespace Tavro3;
using namespace no_memory;

namespace {

using Index = std::vector<std::size_t>;
using PlaceholderMap = std::vector<std::pair<OMCParamSystem::ParamExpression, OMCParamSystem::ParamExpression>>;

// The smallest starting circuit, an H and a CNOT with no control block and no dagger. The Control,
// AppendGate, AppendCircuit and CopyAssign cases each copy it afresh.
QCircuit two_gates() {
    QCircuit c;
    c.append(QGate(GateType::H, {0}, {})).append(QGate(GateType::CNOT, {0, 1}, {}));
    return c;
}

// A control block over the first node, then two more nodes: a new control
// opens a second block and extends the first.
QCircuit one_block_then_more() {
    QCircuit c;
    // Qubit 5 is the control that the ControlOnAnEarlierControl case later names again and expects
    // refused, after first accepting qubit 9.
    c.append(u3(0, 1)).control({5});
    c.append(QGate(GateType::RX, {2}, {0.5})).append(QGate(GateType::CZ, {0, 2}, {}));
    return c;
}

// An oracle on qubits 3 and 1 whose matrix is i times the 4 x 4 identity. Its matrix is Eigen heap
// storage, so appending or copying this gate adds malloc-family allocations on top of the gate's
// qubit lists.
QGate oracle() { return QGate(MatrixXcd::Identity(4, 4) * std::complex<double>(0, 1), QubitVector{3, 1}); }

// Three entries: an H error on qubit 0, a CNOT error on the pair 0 and 1, and a readout matrix for
// qubit 1. Each Noise case either joins one of these or adds a key beside them.
NoiseModel some_noise() {
    NoiseModel m;
    m.add_single_qubit_error(GateType::H, QuantumError(1, PauliErrorOps{{"X", 0.1}, {"I", 0.9}}), 0);
    m.add_two_qubit_error(GateType::CNOT, QuantumError(2, PauliErrorOps{{"XX", 0.2}, {"II", 0.8}}), 0, 1);
    m.set_readout_error({{0.9, 0.1}, {0.2, 0.8}}, 1);
    return m;
}

// A one-qubit Pauli error whose probabilities, 0.3 and 0.7, add to 1. It is used by the joining
// cases and by the HalfAPair refusal.
QuantumError flip() { return QuantumError(1, PauliErrorOps{{"Z", 0.3}, {"I", 0.7}}); }
QuantumError damping() {
    // A Kraus-based error: sqrt(0.9) and sqrt(0.1) square to 0.9 and 0.1, which add to 1. The
    // IncompleteKrausError case breaks that sum.
    return QuantumError(1, std::vector<KrausMatrix>{{1.0, 0.0, 0.0, std::sqrt(0.9)}, {0.0, 0.0, std::sqrt(0.1), 0.0}});
}

// Four gates over a 2 x 3 parameter tensor with labelled dimensions and one
// labelled element.
VariationalQuantumCircuit small_ormel() {
    // set_Param runs before any Param call, so the two elements used below, {0, 1} and {1, 2}, lie
    // inside its 2 x 3 tensor.
    VariationalQuantumCircuit vqc;
    vqc.set_Param(Index{2, 3}, {"layer", "angle"});
    // Element {0, 1} is labelled "first", and the OrmelLabelTaken case later tries that label on
    // {1, 1}. The RZ angle is an expression, twice element {1, 2}, so the circuit holds both a
    // plain and a scaled parameter.
    vqc << QGate(GateType::H, {0}, {}) << RX(1, vqc.Param(Index{0, 1}, "first"))
        << QGate(GateType::CNOT, {0, 1}, {}) << RZ(0, vqc.Param(Index{1, 2}) * 2.0);
    return vqc;
}

// A variational circuit with a placeholder map for appending `sub` to it.
struct OrmelAndMap {
    // The default member initializer gives every OrmelAndMap its own fresh small_ormel, whose
    // Param expressions ormel_and_map then places in the map.
    VariationalQuantumCircuit vqc = small_ormel();
    // Pairs of a placeholder from sub_ormel and an expression of vqc. The
    // OrmelAppendWithoutEveryPlaceholder case drops the last pair and expects append to refuse.
    PlaceholderMap map;
};

// Writes only vqc's text, so the map plays no part in the text of an OrmelAndMap.
void describe_to(std::ostream& out, const OrmelAndMap& value) { no_memory::describe_to(out, value.vqc); }

// The circuit appended by AppendOrmel; Param, which makes an expression of
// an element, is not a const member.
VariationalQuantumCircuit& sub_ormel() {
    // Built once, on first use, and shared by every AppendOrmel case and by ormel_and_map. Its
    // two-element tensor feeds the RY angle, and element 1 plus 0.5 feeds the RX angle.
    static VariationalQuantumCircuit sub = [] {
        VariationalQuantumCircuit s;
        s.set_Param(Index{2});
        s << RY(4, s.Param(Index{0})) << QGate(GateType::CZ, {4, 5}, {}) << RX(5, s.Param(Index{1}) + 0.5);
        return s;
    }();
    return sub;
}

OrmelAndMap ormel_and_map() {
    OrmelAndMap value;
    VariationalQuantumCircuit& sub = sub_ormel();
    // Maps sub's element 0 to vqc's {1, 0} and element 1 to {0, 2}. Both lie inside vqc's 2 x 3
    // shape.
    value.map = {{sub.Param(Index{0}), value.vqc.Param(Index{1, 0})}, {sub.Param(Index{1}), value.vqc.Param(Index{0, 2})}};
    return value;
}

// Passes false as from_qprog's second argument, unlike the DagFromTooManyControlsInPilotMode case,
// which passes true. Each call builds a separate DAG, so no two runs share one.
DAGQCircuit dag_of(const QProg& prog) {
    DAGQCircuit dag;
    dag.from_qprog(prog, false);
    return dag;
}

// Two gates, a measurement of qubit 1 into classical bit 0, then an RZ: four nodes. It starts
// every DAG case and the program CopyAssign case, where the nested program is assigned over it.
QProg measured_program() {
    QProg p;
    p.append(QGate(GateType::H, {0}, {})).append(QGate(GateType::CNOT, {0, 1}, {}));
    p.append(QMeasure(1, ClassicalBitRef(0)));
    p.append(QGate(GateType::RZ, {2}, {0.25}));
    return p;
}

// One in-place operation: run on a fresh object per allocation index.
struct InPlace {
    std::string name;
    // Runs a whole case, building its own objects. Holding it as a closure keeps one parameter
    // type for every object type T.
    std::function<void()> check;
};

// Lets googletest print a parameter by its name rather than by its bytes.
void PrintTo(const InPlace& op, std::ostream* out) { *out << op.name; }

// The case for objects of type T made by `build` (the same object each time:
// copies of one prototype where the object carries a unique name).
template <class T>
InPlace in_place(std::string name, std::function<T()> build, std::function<void(T&)> operation) {
    // The closure takes ownership of the builder and the operation.
    // whole_or_nothing_at_every_allocation<T> then builds a fresh object from build for each
    // allocation index it refuses.
    return InPlace{std::move(name), [build = std::move(build), operation = std::move(operation)] {
                       whole_or_nothing_at_every_allocation<T>(build, operation);
                   }};
}

template <class T>
std::function<T()> copies_of(T prototype) {
    // Captures the prototype by value and returns a copy on each call, so every run starts from
    // the same state, names included.
    return [prototype = std::move(prototype)] { return T(prototype); };
}

class InPlaceOperation : public ::testing::TestWithParam<InPlace> {};

TEST_P(InPlaceOperation, FailingAtAnyAllocationLeavesTheObjectOrCompletes) {
    // Runs the check in a child process, so an abort or a crash during a refused allocation fails
    // only this case.
    support::in_child(GetParam().check);
}

// Built once and never changed. The cases only copy from it, by QCircuit(nested()) or by
// assignment.
const QCircuit& nested() {
    static const QCircuit c = nested_circuit();
    return c;
}

// Built once and only copied from. The DagFromAProgramWithKraus case expects from_qprog to refuse
// it with a message naming a Kraus node.
const QProg& program() {
    static const QProg p = nested_program();
    return p;
}

// The control cases cover opening a first block, opening a second block beside an earlier one, and
// a nest. AppendCircuit makes its copy inside the operation, so the copy's allocations are refused
// in turn as well.
INSTANTIATE_TEST_SUITE_P(
    Circuits, InPlaceOperation,
    ::testing::Values(
        in_place<QCircuit>("Control", copies_of(two_gates()), [](QCircuit& c) { c.control({8, 9}); }),
        in_place<QCircuit>("ControlOpensASecondBlock", copies_of(one_block_then_more()),
                           [](QCircuit& c) { c.control({7, 8}); }),
        in_place<QCircuit>("ControlNested", copies_of(nested_circuit()), [](QCircuit& c) { c.control({7, 8}); }),
        in_place<QCircuit>("AppendGate", copies_of(two_gates()), [](QCircuit& c) { c.append(oracle()); }),
        in_place<QCircuit>("AppendCircuit", copies_of(two_gates()), [](QCircuit& c) { c.append(QCircuit(nested())); }),
        in_place<QCircuit>("CopyAssign", copies_of(two_gates()), [](QCircuit& c) { c = nested(); })),
    [](const ::testing::TestParamInfo<InPlace>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Gates, InPlaceOperation,
    ::testing::Values(
        in_place<QGate>("CopyAssignRotation", copies_of(QGate(GateType::H, {0}, {})), [](QGate& g) {
            // The four-argument form gives controls 5 and 6 and the angle 0.3. The H target has
            // neither, so the assignment has to grow its lists.
            static const QGate source(GateType::RZ, {2}, {5, 6}, {0.3});
            g = source;
        }),
        in_place<QGate>("CopyAssignOracle", copies_of(QGate(GateType::H, {0}, {})), [](QGate& g) {
            // An oracle copied over an H, so the assignment must take on a new matrix allocation
            // or leave the H as it was.
            static const QGate source = oracle();
            g = source;
        }),
        in_place<QGate>("CopyAssignOverOracle", copies_of(oracle()), [](QGate& g) {
            // The reverse case, a u3 copied over an oracle, so the target's matrix goes away in
            // the same assignment.
            static const QGate source = u3(4, 5);
            g = source;
        }),
        in_place<QGate>("SetQubits", copies_of(u3(0, 1)), [](QGate& g) { g.set_qubits({5, 6}, {7, 8, 9}); }),
        in_place<QGate>("AddControls", copies_of(u3(0, 1)), [](QGate& g) { g.add_controls({5, 1, 6, 7}); }),
        in_place<QGate>("SetControls", copies_of(u3(0, 1)), [](QGate& g) { g.set_controls({5, 6, 7}); })),
    [](const ::testing::TestParamInfo<InPlace>& info) { return info.param.name; });

// AppendItself passes p as both the target and the argument. The Kraus and measurement cases add
// nodes of the kinds a gate append does not touch.
INSTANTIATE_TEST_SUITE_P(
    Programs, InPlaceOperation,
    ::testing::Values(
        in_place<QProg>("AppendGate", [] { return QProg(program()); }, [](QProg& p) { p.append(oracle()); }),
        in_place<QProg>("AppendCircuit", [] { return QProg(program()); }, [](QProg& p) { p.append(nested()); }),
        in_place<QProg>("AppendKraus", [] { return QProg(program()); },
                        [](QProg& p) { p.append(KrausOp({0}, {KrausMatrix(4, 0.5)})); }),
        in_place<QProg>("AppendMeasure", [] { return QProg(program()); },
                        [](QProg& p) { p.append(QMeasure(3, ClassicalBitRef(1))); }),
        in_place<QProg>("AppendProgram", [] { return QProg(program()); }, [](QProg& p) { p.append(program()); }),
        in_place<QProg>("AppendItself", [] { return QProg(program()); }, [](QProg& p) { p.append(p); }),
        in_place<QProg>("CopyAssign", copies_of(measured_program()), [](QProg& p) { p = program(); }),
        in_place<KrausOp>("KrausCopyAssign", [] { return KrausOp({0}, {KrausMatrix(4, 1.0)}); },
                          [](KrausOp& k) {
                              // A different qubit list and two matrices in place of one, so the
                              // target's storage has to change in both its lists.
                              static const KrausOp other({1, 2}, {KrausMatrix(16, 0.5), KrausMatrix(16, 0.25)});
                              k = other;
                          })),
    [](const ::testing::TestParamInfo<InPlace>& info) { return info.param.name; });

// Three cases add a new key: RX on qubit 2, CZ on the pair 2 and 3, and readout of qubit 4. Others
// join what some_noise already holds: H on qubit 0, CNOT given as 1, 0, and readout of qubit 1
// replaced.
INSTANTIATE_TEST_SUITE_P(
    Noise, InPlaceOperation,
    ::testing::Values(
        in_place<NoiseModel>("SingleQubitErrorOfANewKind", some_noise,
                             [](NoiseModel& m) { m.add_single_qubit_error(GateType::RX, damping(), 2); }),
        in_place<NoiseModel>("SingleQubitErrorJoiningAnEntry", some_noise,
                             [](NoiseModel& m) { m.add_single_qubit_error(GateType::H, flip(), 0); }),
        in_place<NoiseModel>("SingleQubitErrorOnEveryQubit", some_noise,
                             [](NoiseModel& m) { m.add_single_qubit_error(GateType::H, flip()); }),
        in_place<NoiseModel>("TwoQubitErrorOfANewPair", some_noise, [](NoiseModel& m) {
            m.add_two_qubit_error(GateType::CZ, QuantumError(2, PauliErrorOps{{"ZZ", 1.0}}), 2, 3);
        }),
        in_place<NoiseModel>("TwoQubitErrorJoiningThePair", some_noise,
                             [](NoiseModel& m) { m.add_two_qubit_error(GateType::CNOT, flip(), 1, 0); }),
        in_place<NoiseModel>("ReadoutOfANewQubit", some_noise,
                             [](NoiseModel& m) { m.set_readout_error({{0.8, 0.2}, {0.3, 0.7}}, 4); }),
        in_place<NoiseModel>("ReadoutReplaced", some_noise,
                             [](NoiseModel& m) { m.set_readout_error({{0.8, 0.2}, {0.3, 0.7}}, 1); }),
        in_place<NoiseModel>("CopyAssign", [] { return NoiseModel(); }, [](NoiseModel& m) {
            // Assigned over an empty model, so every entry of the copy needs new storage.
            static const NoiseModel other = some_noise();
            m = other;
        }),
        in_place<QuantumError>("ErrorCopyAssign", flip, [](QuantumError& e) {
            // A Kraus-based error copied over a Pauli-based one.
            static const QuantumError other = damping();
            e = other;
        })),
    [](const ::testing::TestParamInfo<InPlace>& info) { return info.param.name; });

// Every case starts from the DAG of measured_program, so a refused rebuild or insert must leave
// its gates and its measurement in place.
INSTANTIATE_TEST_SUITE_P(
    Dag, InPlaceOperation,
    ::testing::Values(
        in_place<DAGQCircuit>("FromCircuit", [] { return dag_of(measured_program()); },
                              [](DAGQCircuit& d) { d.from_circuit(nested(), false); }),
        in_place<DAGQCircuit>("FromProgram", [] { return dag_of(measured_program()); },
                              [](DAGQCircuit& d) {
                                  // The source mixes a nested circuit, two measurements and a CZ,
                                  // so the rebuild replaces both gate and measurement vertices.
                                  static const QProg source = [] {
                                      QProg p;
                                      p.append(nested()).append(QMeasure(4, ClassicalBitRef(2)));
                                      p.append(QGate(GateType::CZ, {3, 4}, {})).append(QMeasure(3, ClassicalBitRef(1)));
                                      return p;
                                  }();
                                  d.from_qprog(source, false);
                              }),
        in_place<DAGQCircuit>("Insert", [] { return dag_of(measured_program()); },
                              [](DAGQCircuit& d) {
                                  // Two gates go after vertex 0 and an X after vertex 3. Both are
                                  // valid ids in the four-node DAG, unlike 17 and 40 in the
                                  // refused cases.
                                  d.insert({{0, {u3(0, 1), oracle()}}, {3, {QGate(GateType::X, {2}, {})}}});
                              }),
        in_place<DAGQCircuit>("AppendGate", [] { return dag_of(measured_program()); },
                              [](DAGQCircuit& d) { d.append_gate(oracle()); })),
    [](const ::testing::TestParamInfo<InPlace>& info) { return info.param.name; });

// SetParam and SetParamWithLabels replace the 2 x 3 tensor that the existing gates index into,
// while LabelAnElement only labels {1, 0}.
INSTANTIATE_TEST_SUITE_P(
    Ormel, InPlaceOperation,
    ::testing::Values(
        in_place<VariationalQuantumCircuit>("AppendGate", small_ormel,
                                            [](VariationalQuantumCircuit& v) { v << u3(7, 8); }),
        in_place<VariationalQuantumCircuit>("AppendVariationalGate", small_ormel, [](VariationalQuantumCircuit& v) {
            // The sum of two elements of v's own tensor. An element of another tensor is refused
            // instead, as OrmelGateOfAnotherTensor expects.
            v << RZ(9, v.Param(Index{1, 1}) + v.Param(Index{0, 2}));
        }),
        in_place<VariationalQuantumCircuit>("AppendCircuit", small_ormel,
                                            [](VariationalQuantumCircuit& v) { v << nested(); }),
        in_place<OrmelAndMap>("AppendOrmel", ormel_and_map,
                              [](OrmelAndMap& o) { o.vqc.append(sub_ormel(), o.map); }),
        in_place<VariationalQuantumCircuit>("SetParam", small_ormel,
                                            [](VariationalQuantumCircuit& v) { v.set_Param(Index{3, 4, 2}); }),
        in_place<VariationalQuantumCircuit>("SetParamWithLabels", small_ormel, [](VariationalQuantumCircuit& v) {
            // Two labels for the two dimensions, both distinct; repeating a label is refused in
            // OrmelRepeatedDimensionLabels.
            v.set_Param(Index{4, 2}, {"row", "column"});
        }),
        in_place<VariationalQuantumCircuit>("LabelAnElement", small_ormel,
                                            [](VariationalQuantumCircuit& v) { v.Param(Index{1, 0}, "second"); })),
    [](const ::testing::TestParamInfo<InPlace>& info) { return info.param.name; });

// ---- Refused input --------------------------------------------------------

// One call refused for its input: it throws `E` with a message containing
// `text` and leaves the object's text as it was.
struct Refused {
    std::string name;
    // Builds the object, runs the refused call and compares the text before and after. refused()
    // below fills it in.
    std::function<void()> check;
};

void PrintTo(const Refused& r, std::ostream* out) { *out << r.name; }

// E is the exception type expected and T the object type. Both are given explicitly, since T
// cannot be deduced from a lambda passed as a std::function.
template <class E, class T>
Refused refused(std::string name, std::function<T()> build, std::function<void(T&)> operation, std::string text) {
    return Refused{std::move(name), [build = std::move(build), operation = std::move(operation), text = std::move(text)] {
                       T object = build();
                       // Taken before the call, so that any partial change left behind when the
                       // call throws shows up as a difference.
                       const std::string before = describe(object);
                       try {
                           operation(object);
                           // Reached only if the operation returned without throwing.
                           ADD_FAILURE() << "accepted";
                       } catch (const E& e) {
                           // A substring match, so a message carrying extra context still passes.
                           // On a mismatch the whole message is printed.
                           EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
                       }
                       // Runs on both the accepted path and the refused path.
                       EXPECT_EQ(describe(object), before);
                   }};
}

class RefusedInput : public ::testing::TestWithParam<Refused> {};

// Runs in this process: no allocation is refused here, only the input.
TEST_P(RefusedInput, LeavesTheObjectAsItWas) { GetParam().check(); }

// The circuit of the report: two gates, control([5, 0]) refused for qubit 0
// after qubit 5 was accepted.
TEST(WholeOrNothing, ARefusedControlListLeavesNoControlBehind) {
    QCircuit c;
    c.append(QGate(GateType::H, {0}, {})).append(QGate(GateType::CNOT, {0, 1}, {}));
    const std::string before = describe(c);
    try {
        c.control({5, 0});
        ADD_FAILURE() << "control qubit 0 accepted";
    } catch (const std::runtime_error& e) {
        // The whole message is compared here, not just a substring as in the Refused cases.
        EXPECT_STREQ(e.what(), "You have set an illegal control qubit 0.");
    }
    EXPECT_EQ(describe(c), before);
    // Besides the text matching, no control may remain on the circuit or on any gate it expands
    // to, where a half-applied control list would show up.
    EXPECT_TRUE(c.control_qubits().empty());
    for (const QGate& g : c.expanded_gates()) EXPECT_TRUE(g.control_qubits().empty()) << describe(g);
}

// After a refused insert, the DAG's index still names every vertex, so a
// later removal by id finds them.
TEST(WholeOrNothing, ADagStaysIndexedAfterARefusedInsert) {
    // The four-node DAG has ids 0 to 3. Id 17 is past them, so the insert is expected to throw,
    // even though its first entry, after vertex 0, is valid.
    DAGQCircuit dag = dag_of(measured_program());
    EXPECT_THROW(dag.insert({{0, {QGate(GateType::X, {0}, {})}}, {17, {QGate(GateType::Y, {0}, {})}}}),
                 std::runtime_error);
    // Removes ids 0 and 2 both here and in a freshly built DAG. Equal text shows that the refused
    // insert left no extra vertex and no stale index entry.
    dag.remove_vertexs_need_build({0, 2});
    DAGQCircuit expected = dag_of(measured_program());
    expected.remove_vertexs_need_build({0, 2});
    EXPECT_EQ(describe(dag), describe(expected));
}

// The control refusals list valid qubits before the refused one, 7 and 8 before 2 and 9 before 5,
// so a partial application would be visible.
INSTANTIATE_TEST_SUITE_P(
    Objects, RefusedInput,
    ::testing::Values(
        refused<std::runtime_error, QCircuit>("ControlOnAQubitOfANestedCircuit", copies_of(nested_circuit()),
                                              [](QCircuit& c) { c.control({7, 8, 2}); },
                                              "illegal control qubit 2"),
        refused<std::runtime_error, QCircuit>("ControlOnAnEarlierControl", copies_of(one_block_then_more()),
                                              [](QCircuit& c) { c.control({9, 5}); }, "illegal control qubit 5"),
        refused<std::runtime_error, QGate>("ControlsOnABarrier", copies_of(QGate(GateType::BARRIER, {0, 1}, {})),
                                           [](QGate& g) { g.set_controls({2}); }, "not support control"),
        refused<std::invalid_argument, QMeasure>(
            "ReadoutOfOneRow", [] { return QMeasure(0, ClassicalBitRef(0)); },
            [](QMeasure& m) { m.set_readout_matrix({{0.5, 0.5}}); }, "2 rows"),
        refused<std::invalid_argument, NoiseModel>(
            "IncompleteKrausError", some_noise,
            [](NoiseModel& m) {
                // The identity and the flip, each multiplied by its own adjoint, add up to twice
                // the identity rather than the identity.
                m.add_single_qubit_error(GateType::X, QuantumError(1, std::vector<KrausMatrix>{{1.0, 0.0, 0.0, 1.0},
                                                                                              {0.0, 1.0, 1.0, 0.0}}));
            },
            "not complete"),
        refused<std::invalid_argument, NoiseModel>(
            "HalfAPair", some_noise, [](NoiseModel& m) { m.add_two_qubit_error(GateType::CZ, flip(), 2, -1); },
            "give both qubits"),
        refused<std::runtime_error, DAGQCircuit>(
            "DagInsertAfterAnUnknownVertex", [] { return dag_of(measured_program()); },
            [](DAGQCircuit& d) { d.insert({{1, {u3(0, 1)}}, {3, {u3(2, 0)}}, {40, {u3(1, 2)}}}); },
            "index out of range"),
        refused<std::runtime_error, DAGQCircuit>(
            "DagFromAProgramWithKraus", [] { return dag_of(measured_program()); },
            [](DAGQCircuit& d) { d.from_qprog(program(), false); }, "node=Kraus"),
        refused<std::runtime_error, DAGQCircuit>(
            "DagFromTooManyControlsInPilotMode", [] { return dag_of(measured_program()); },
            [](DAGQCircuit& d) {
                QProg wide;
                // Six controls on X, with true as from_qprog's second argument, are what the case
                // expects to be refused as too many.
                wide.append(QGate(GateType::H, {0}, {})).append(QGate(GateType::X, {0}, {1, 2, 3, 4, 5, 6}, {}));
                d.from_qprog(wide, true);
            },
            "too many control qubits"),
        refused<std::runtime_error, VariationalQuantumCircuit>(
            "OrmelLabelOutOfBounds", small_ormel, [](VariationalQuantumCircuit& v) { v.Param(Index{2, 0}, "past"); },
            "index out of bounds"),
        refused<std::runtime_error, VariationalQuantumCircuit>(
            "OrmelLabelTaken", small_ormel, [](VariationalQuantumCircuit& v) { v.Param(Index{1, 1}, "first"); },
            "same label"),
        refused<std::runtime_error, VariationalQuantumCircuit>(
            "OrmelShapeWithZeroInside", small_ormel, [](VariationalQuantumCircuit& v) { v.set_Param(Index{2, 0, 3}); },
            "failed to set dim_size_s"),
        refused<std::runtime_error, VariationalQuantumCircuit>(
            "OrmelShapeWithZeroInsideAndLabels", small_ormel,
            [](VariationalQuantumCircuit& v) { v.set_Param(Index{2, 0, 3}, {"a", "b", "c"}); }, "failed to set dim_size_s"),
        refused<std::runtime_error, VariationalQuantumCircuit>(
            "OrmelRepeatedDimensionLabels", small_ormel,
            [](VariationalQuantumCircuit& v) { v.set_Param(Index{2, 2}, {"a", "a"}); }, "same labels"),
        refused<std::runtime_error, VariationalQuantumCircuit>(
            "OrmelGateOfAnotherTensor", small_ormel,
            [](VariationalQuantumCircuit& v) {
                // other has its own one-element tensor, and a gate using it is refused by v, whose
                // gates use v's tensor.
                VariationalQuantumCircuit other;
                other.set_Param(Index{1});
                v << RX(6, other.Param(Index{0}));
            },
            "parameters should be same"),
        refused<std::runtime_error, OrmelAndMap>(
            "OrmelAppendWithoutEveryPlaceholder", ormel_and_map,
            [](OrmelAndMap& o) {
                // Dropping the last pair leaves sub's element 1 without a mapping.
                o.map.pop_back();
                o.vqc.append(sub_ormel(), o.map);
            },
            "Should set all placeholders")),
    [](const ::testing::TestParamInfo<Refused>& info) { return info.param.name; });

}  // namespace
