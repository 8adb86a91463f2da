// Noise model queries, quantum errors, noise insertion, and noisy runs of the
// CPU simulator against density-matrix predictions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "Core/Noise/KrausOperatorType.h"
#include "Core/Noise/NoiseCircuit.h"
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/RandomEngine.h"
#include "SimTestSupport.h"
#include "support/ExpectThrow.h"

using namespace Tavro3;
using namespace simtest;

namespace {

// The Kraus operators of a Pauli-label distribution on `qubits` of n qubits
// (letter j on qubits[j]), weights normalised.
std::vector<Mat> pauli_kraus(std::size_t n, const QubitVector& qubits, const PauliErrorOps& ops) {
    // The weights are summed first so that any scale works: for {"X", 1}, {"I", 4} the total is 5,
    // giving sqrt(1/5) X and sqrt(4/5) I, whose K^dagger K terms add up to the identity.
    double total = 0;
    for (const auto& [label, w] : ops) total += w;
    std::vector<Mat> out;
    for (const auto& [label, w] : ops) {
        // Each operator starts as the identity on all 2^n amplitudes, and each letter is embedded
        // on its own qubit. Any letter other than X, Y or Z, 'I' among them, adds the identity.
        Mat k = ref::identity(std::size_t(1) << n);
        for (std::size_t j = 0; j < label.size(); ++j) {
            Mat p = label[j] == 'X' ? ref::pauli_x() : label[j] == 'Y' ? ref::pauli_y()
                  : label[j] == 'Z' ? ref::pauli_z() : ref::identity(2);
            k = ref::embed(n, {qubits[j]}, p) * k;
        }
        // Scaling by sqrt(w / total) makes the sum of K^dagger K equal to (sum of w / total) times
        // I, which is I. The channel is then complete, as a run's sampling of one label per gate
        // requires.
        out.push_back(std::sqrt(w / total) * k);
    }
    return out;
}

// Column-major flat list of a matrix, as a KrausOp and a QuantumError hold it.
Mat pure_rho(std::size_t n) {
    // The density matrix of |0...0>, the state every run starts from: a single 1 in the top-left
    // corner of a 2^n x 2^n matrix.
    Mat rho = Mat::Zero(Eigen::Index(1) << n, Eigen::Index(1) << n);
    rho(0, 0) = 1;
    return rho;
}

}  // namespace

TEST(NoiseModel, GateMapsAndEntriesDecideTheErrors) {
    const QuantumError flip(1, PauliErrorOps{{"X", 1.0}});
    NoiseModel m;
    EXPECT_FALSE(m.is_enabled());
    // This creates the H key in the gate map but adds no error for it. An entry in the map alone
    // does not enable the model.
    m.single_qubit_gate_qubits[GateType::H] = {};  // a map without entries enables nothing
    EXPECT_FALSE(m.is_enabled());

    // RX gets an error on qubit 3 only, CNOT on the pair (2, 5) only, and CZ on every pair, since
    // the qubit arguments are left at their defaults.
    m.add_single_qubit_error(GateType::RX, flip, 3);
    m.add_two_qubit_error(GateType::CNOT, flip, 2, 5);
    m.add_two_qubit_error(GateType::CZ, flip);
    EXPECT_TRUE(m.is_enabled());
    EXPECT_TRUE(m.has_gate_error(GateType::RX, {3}));
    EXPECT_FALSE(m.has_gate_error(GateType::RX, {2}));
    // The empty H list from above still counts as every qubit for the lookup, although no error
    // was ever stored for H.
    EXPECT_TRUE(m.has_gate_error(GateType::H, {7}));  // empty list: every qubit
    // Pair lookup ignores order: (5, 2) finds the entry added as (2, 5), but (5, 3) shares only
    // one qubit with it and finds nothing.
    EXPECT_TRUE(m.has_gate_error(GateType::CNOT, {5, 2}));
    EXPECT_FALSE(m.has_gate_error(GateType::CNOT, {5, 3}));
    EXPECT_TRUE(m.has_gate_error(GateType::CZ, {8, 9}));
    EXPECT_EQ(m.get_quantum_error(GateType::CNOT, {5, 2}).size(), 1u);
    // The map claims an error for H on qubit 7, yet no error entry exists, so the lookup fails
    // with a message naming get_quantum_error.
    expect_throw_text([&] { m.get_quantum_error(GateType::H, {7}); }, "get_quantum_error");

    // A gate of fewer than two qubits never matches a two-qubit error.
    m.two_qubit_gate_qubits[GateType::P0] = {};
    // A one-qubit list for ORACLE in the two-qubit map still does not match a one-qubit gate.
    m.two_qubit_gate_qubits[GateType::ORACLE] = {0};
    EXPECT_FALSE(m.has_gate_error(GateType::P0, {0}));
    EXPECT_FALSE(m.has_gate_error(GateType::ORACLE, {0}));
    expect_throw_text([&] { m.get_quantum_error(GateType::P0, {0}); }, "get_quantum_error");

    // Pairs stay pairs: errors for CNOT on (0, 1) and (2, 3) give CNOT on
    // (1, 2) none, although both of its qubits have errors on other pairs.
    NoiseModel pairs;
    pairs.add_two_qubit_error(GateType::CNOT, flip, 0, 1);
    // Added as (3, 2), this entry is found for (2, 3) below, just as (0, 1) is found for (1, 0).
    pairs.add_two_qubit_error(GateType::CNOT, flip, 3, 2);
    for (const QubitVector& q : {QubitVector{1, 2}, QubitVector{0, 3}, QubitVector{2, 0}})
        EXPECT_FALSE(pairs.has_gate_error(GateType::CNOT, q)) << q[0] << "," << q[1];
    for (const QubitVector& q : {QubitVector{0, 1}, QubitVector{1, 0}, QubitVector{2, 3}})
        EXPECT_TRUE(pairs.has_gate_error(GateType::CNOT, q)) << q[0] << "," << q[1];

    NoiseModel readout_only;
    // A readout error on one qubit enables the model even with no gate errors.
    readout_only.set_readout_error({{0.9, 0.1}, {0.2, 0.8}}, 3);
    EXPECT_TRUE(readout_only.is_enabled());
    EXPECT_EQ(kraus_operator_type_names.at(BIT_PHASE_FLIP_OPRATOR), "BIT_PHASE_FLIP_OPRATOR");
}

// What the model could never apply, or could apply only by failing at
// evaluation, is refused when it is given; the model stays as it was.
TEST(NoiseModel, RefusesEntriesThatCanNeverApply) {
    const QuantumError flip(1, PauliErrorOps{{"X", 1.0}});
    const QuantumError flip2(2, PauliErrorOps{{"XI", 1.0}});
    // With r = sqrt(0.5), complete1 is {r I, r X}, and r^2 (I + I) = I. incomplete1 is {I, X},
    // whose sum is 2I.
    const double r = std::sqrt(0.5);
    const Mat cnot_mat = ref::embed(2, {0, 1}, ref::identity(4));  // any 4 x 4 unitary
    const QuantumError complete1(1, std::vector<KrausMatrix>{{r, 0, 0, r}, {0, r, r, 0}});
    const QuantumError incomplete1(1, std::vector<KrausMatrix>{{1, 0, 0, 1}, {0, 1, 1, 0}});
    // (1 + 1e-8)^2 - 1 is about 2e-8, which must be refused. The matrix off by 1e-10 below is
    // taken, so the completeness tolerance lies between about 2e-10 and 2e-8.
    const QuantumError slightly_off(1, std::vector<KrausMatrix>{{1 + 1e-8, 0, 0, 1}});
    const QuantumError kraus2(2, std::vector<KrausMatrix>{flat(cnot_mat)});
    // A one-qubit Kraus matrix has 4 entries, so 16 is the size of a two-qubit one.
    const QuantumError wrong_size(1, std::vector<KrausMatrix>{KrausMatrix(16, 0.0)});
    const QuantumError no_matrix(1, std::vector<KrausMatrix>{});
    const QuantumError long_label(1, PauliErrorOps{{"XX", 1.0}});
    // These weights sum to 1, but one of them is negative.
    const QuantumError negative_weight(1, PauliErrorOps{{"X", -0.5}, {"I", 1.5}});
    // K = [[1, 1], [1, 1]] / sqrt(2): sum K^dagger K = [[1, 1], [1, 1]], whose
    // diagonal is that of the identity.
    const QuantumError off_diagonal(1, std::vector<KrausMatrix>{{r, r, r, r}});
    struct Case {
        const char* name;
        std::function<void(NoiseModel&)> add;
        const char* text;  // a fragment of the message
    };
    const std::vector<Case> cases = {
        {"readout 1x1", [](NoiseModel& m) { m.set_readout_error({{0.9}}); }, "2 x 2"},
        {"readout 1 row", [](NoiseModel& m) { m.set_readout_error({{0.9, 0.1}}); }, "2 x 2"},
        {"readout 3 rows", [](NoiseModel& m) { m.set_readout_error({{1, 0}, {0, 1}, {1, 0}}); }, "2 x 2"},
        {"readout row sum", [](NoiseModel& m) { m.set_readout_error({{0.9, 0.2}, {0, 1}}); }, "summing to 1"},
        {"readout negative", [](NoiseModel& m) { m.set_readout_error({{1.1, -0.1}, {0, 1}}, 2); }, "non-negative"},
        {"readout NaN", [](NoiseModel& m) { m.set_readout_error({{NAN, 0.5}, {0, 1}}); }, "2 x 2"},
        {"BARRIER", [&](NoiseModel& m) { m.add_two_qubit_error(GateType::BARRIER, flip); }, "not a two-qubit gate type."},
        {"Measure", [&](NoiseModel& m) { m.add_two_qubit_error(GateType::Measure, flip); }, "not a two-qubit gate type."},
        {"TOFFOLI", [&](NoiseModel& m) { m.add_two_qubit_error(GateType::TOFFOLI, flip); }, "not a two-qubit gate type."},
        {"P0", [&](NoiseModel& m) { m.add_two_qubit_error(GateType::P0, flip); }, "not a two-qubit gate type."},
        {"ECHO one-qubit", [&](NoiseModel& m) { m.add_single_qubit_error(GateType::ECHO, flip); }, "not a one-qubit gate type."},
        {"same pair qubits", [&](NoiseModel& m) { m.add_two_qubit_error(GateType::CNOT, flip, 1, 1); }, "must differ"},
        {"2-qubit Pauli on 1-qubit gate", [&](NoiseModel& m) { m.add_single_qubit_error(GateType::H, flip2); }, "a Pauli error on 2 qubits cannot apply to a 1-qubit gate."},
        {"label longer than error", [&](NoiseModel& m) { m.add_single_qubit_error(GateType::H, long_label); }, "the label 'XX' does not have 1 letter."},
        {"1-qubit Kraus on 2-qubit gate", [&](NoiseModel& m) { m.add_two_qubit_error(GateType::CZ, complete1); }, "a Kraus error on 1 qubit cannot apply to a 2-qubit gate."},
        {"2-qubit Kraus on 1-qubit gate", [&](NoiseModel& m) { m.add_single_qubit_error(GateType::X, kraus2); }, "a Kraus error on 2 qubits cannot apply to a 1-qubit gate."},
        {"negative Pauli weight", [&](NoiseModel& m) { m.add_single_qubit_error(GateType::H, negative_weight); }, "non-negative"},
        {"Kraus {I, X}", [&](NoiseModel& m) { m.add_single_qubit_error(GateType::X, incomplete1); }, "not complete"},
        {"Kraus sum off the diagonal", [&](NoiseModel& m) { m.add_single_qubit_error(GateType::X, off_diagonal); }, "not complete"},
        {"Kraus off by 1e-8", [&](NoiseModel& m) { m.add_single_qubit_error(GateType::X, slightly_off, 0); }, "not complete"},
        {"Kraus of wrong size", [&](NoiseModel& m) { m.add_single_qubit_error(GateType::X, wrong_size); }, "entries"},
        {"Kraus without matrix", [&](NoiseModel& m) { m.add_single_qubit_error(GateType::X, no_matrix); }, "no matrix"},
    };
    // Each case starts from a fresh model. A case that returns without throwing is a failure, and
    // the message must contain the case's fragment.
    for (const Case& c : cases) {
        NoiseModel m;
        try {
            c.add(m);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
        }
        // A refusal must leave no partial state: the model is neither enabled nor holds a key in
        // either gate map.
        EXPECT_FALSE(m.is_enabled()) << c.name;
        EXPECT_TRUE(m.single_qubit_gate_qubits.empty() && m.two_qubit_gate_qubits.empty()) << c.name;
    }
    // What can apply is still taken, up to the tolerance.
    NoiseModel ok;
    // The second row sums to 1 + 1e-12, within the tolerance.
    ok.set_readout_error({{1.0, 0.0}, {0.3, 0.7 + 1e-12}}, 4);
    ok.add_single_qubit_error(GateType::X, complete1);
    ok.add_single_qubit_error(GateType::X, QuantumError(1, std::vector<KrausMatrix>{{1 + 1e-10, 0, 0, 1}}), 2);
    // P00 is accepted as a two-qubit kind, whereas P0 was refused above as a one-qubit kind.
    ok.add_two_qubit_error(GateType::P00, flip2, 0, 1);
    ok.add_two_qubit_error(GateType::ORACLE, kraus2, 0, 1);
    // Both qubits negative mean every pair.
    ok.add_two_qubit_error(GateType::CNOT, flip, -1, -1);  // any pair
    // There are two one-qubit entries (X on any qubit, and X on qubit 2) and three two-qubit
    // entries (P00, ORACLE and CNOT).
    EXPECT_EQ(ok.single_qubit_errors.size(), 2u);
    EXPECT_EQ(ok.two_qubit_errors.size(), 3u);
}

TEST(QuantumError, ErrorCircuitChecksAndLabels) {
    const QuantumError one(1, PauliErrorOps{{"X", 1.0}});
    const QuantumError two(2, PauliErrorOps{{"IZ", 1.0}});
    const QuantumError three(3, PauliErrorOps{{"XXX", 1.0}});
    const QuantumError short_labels(2, PauliErrorOps{{"X", 1.0}});
    // A two-qubit label given a single qubit, and a three-qubit error given two, both fail the
    // one-qubit check.
    expect_throw_text([&] { two.error_circuit({0}); }, "single gate quantum error qubits != 1.");
    expect_throw_text([&] { three.error_circuit({0, 1}); }, "single gate quantum error qubits != 1.");
    // Here the label has one letter while the error and the qubit list both have two.
    expect_throw_text([&] { short_labels.error_circuit({0, 1}); }, "error_ops and qubits error.");
    // A one-qubit error stretches over two qubits (see the next test) but not over three. A
    // three-qubit error is refused even when given three qubits.
    expect_throw_text([&] { one.error_circuit({0, 1, 2}); }, "error_ops and qubits error.");
    expect_throw_text([&] { three.error_circuit({0, 1, 2}); }, "error_ops and qubits error.");
    expect_throw_text([&] { one.error_circuit({}); }, "error_ops and qubits error.");
    expect_throw_text([&] { QuantumError(1, PauliErrorOps{}).error_circuit({0}); },
                      "error_ops and qubits error.");

    const std::vector<QGate> gates = two.error_circuit({4, 7}).expanded_gates();
    ASSERT_EQ(gates.size(), 1u);
    EXPECT_EQ(gates[0].gate_type(), GateType::Z);
    EXPECT_EQ(gates[0].target_qubits(), QubitVector{7});

    // The Kraus op keeps the qubits in the order passed, (3, 1), and the matrices in the order
    // given.
    const KrausOp k = QuantumError(2, std::vector<KrausMatrix>{KrausMatrix(16, 0.5), KrausMatrix(4, 1.0)}).to_kraus_op({3, 1});
    EXPECT_EQ(k.qubits(), (QubitVector{3, 1}));
    EXPECT_EQ(k.kraus_matrices().size(), 2u);
    EXPECT_EQ(k.kraus_matrices()[1], KrausMatrix(4, 1.0));

    // The tensor of two distributions joins the labels and multiplies the weights without
    // normalising them: X,1 with Z,2 gives XZ,2, and I,9 with Z,2 gives IZ,18.
    EXPECT_EQ(tensor_error_ops({{"X", 1}, {"I", 9}}, {{"Z", 2}}),
              (PauliErrorOps{{"XZ", 2}, {"IZ", 18}}));
}

TEST(QuantumError, OneQubitErrorActsIndependentlyOnBothQubits) {
    // A fixed seed makes the 20,000 draws repeatable.
    internal::seed_thread_random_engines_for_testing(7);
    const QuantumError e(1, PauliErrorOps{{"X", 1}, {"I", 9}});
    std::unordered_map<std::string, std::size_t> counts;
    constexpr std::size_t draws = 20000;
    for (std::size_t i = 0; i < draws; ++i) {
        std::string label = "II";
        // Each call samples anew, and the one-qubit error is drawn on each qubit independently,
        // with X at probability 1/10. Label position 0 stands for qubit 5.
        for (const QGate& g : e.error_circuit({5, 2}).expanded_gates())
            label[g.target_qubits()[0] == 5 ? 0 : 1] = 'X';
        ++counts[label];
    }
    // Independence gives 0.1 * 0.1 = 0.01 for XX, 0.1 * 0.9 = 0.09 for each single flip, and 0.81
    // for II.
    expect_counts_match(counts, {{"XX", 0.01}, {"XI", 0.09}, {"IX", 0.09}, {"II", 0.81}}, draws);
}

TEST(NoiseCircuit, InsertsErrorNodesAndReadoutRows) {
    NoiseModel m;
    // This Z error applies only to X gates found by qubit 2. For the controlled X below, that is
    // its control.
    m.add_single_qubit_error(GateType::X, QuantumError(1, PauliErrorOps{{"Z", 1.0}}), 2);
    m.add_single_qubit_error(GateType::H, QuantumError(1, std::vector<KrausMatrix>{flat(ref::identity(2))}));
    m.set_readout_error({{0.9, 0.1}, {0.2, 0.8}}, 3);
    // Qubit 3 has its own rows, and every other qubit gets these default rows.
    m.set_readout_error({{0.7, 0.3}, {0.4, 0.6}});

    QCircuit daggered;
    daggered.append(gate(GateType::S, {1}));
    // S has no error, so the daggered S passes through unchanged and keeps its dagger flag.
    daggered.dagger_in_place();
    const QProg source = prog_of({gate(GateType::X, {0}, {}, {2}), gate(GateType::BARRIER, {0, 1}),
                                  gate(GateType::H, {1}), daggered, measure(3, 0), measure(1, 1)});
    const QProg& noisy = NoiseCircuit::instance().build_noisy_prog(source, m);
    const auto nodes = noisy.expanded_nodes();
    // The eight nodes are: controlled X, Z, Z, H, the Kraus node, S dagger and two measurements.
    // The barrier is dropped.
    ASSERT_EQ(nodes.size(), 8u);
    // Controlled X: looked up by its first qubit (the control 2); the error
    // acts on both of its qubits, "Z" on the first.
    EXPECT_EQ(std::get<QGate>(nodes[0]).control_qubits(), QubitVector{2});
    const QGate& z = std::get<QGate>(nodes[1]);
    EXPECT_EQ(z.gate_type(), GateType::Z);
    EXPECT_EQ(z.target_qubits(), QubitVector{2});
    // Z on the second qubit (0) comes from the tensor label "ZZ".
    EXPECT_EQ(std::get<QGate>(nodes[2]).target_qubits(), QubitVector{0});
    // No barrier; H followed by its Kraus node.
    EXPECT_EQ(std::get<QGate>(nodes[3]).gate_type(), GateType::H);
    EXPECT_EQ(std::get<KrausOp>(nodes[4]).qubits(), QubitVector{1});
    EXPECT_TRUE(std::get<QGate>(nodes[5]).is_dagger());
    const ReadoutMatrix own = {{0.9, 0.1}, {0.2, 0.8}}, every = {{0.7, 0.3}, {0.4, 0.6}};
    // The measurement of qubit 3 takes its own rows, and that of qubit 1 takes the default rows.
    EXPECT_EQ(std::get<QMeasure>(nodes[6]).readout_matrix(), own);
    EXPECT_EQ(std::get<QMeasure>(nodes[7]).readout_matrix(), every);

    NoiseModel no_default;
    no_default.set_readout_error({{0.9, 0.1}, {0.2, 0.8}}, 3);
    const QProg& kept = NoiseCircuit::instance().build_noisy_prog(prog_of({measure(1, 0)}), no_default);
    // With no default rows, a qubit without its own entry keeps the identity readout.
    EXPECT_EQ(std::get<QMeasure>(kept.nodes()[0]).readout_matrix(), (ReadoutMatrix{{1, 0}, {0, 1}}));

    // A Kraus node that is already in the source program is refused by the walker.
    expect_throw_text([&] { NoiseCircuit::instance().build_noisy_prog(prog_of({KrausOp({0}, {})}), m); },
                      "must be implemented by subclass.");

    // One walker per thread.
    NoiseCircuit* other = nullptr;
    // An instance fetched on another thread is a different object from this thread's instance.
    std::thread([&] { other = &NoiseCircuit::instance(); }).join();
    EXPECT_NE(other, &NoiseCircuit::instance());
}

// ---- noisy runs against density matrices ----------------------------------

TEST(NoisyRun, PauliLabelErrorsOnOneAndTwoQubits) {
    internal::seed_thread_random_engines_for_testing(11);
    constexpr std::size_t n = 3;
    const PauliErrorOps on_h = {{"X", 0.1}, {"Y", 0.05}, {"Z", 0.05}, {"I", 0.8}};
    const PauliErrorOps on_ry = {{"X", 1}, {"I", 4}};  // relative weights
    const PauliErrorOps on_cnot_each = {{"X", 0.1}, {"Z", 0.15}, {"I", 0.75}};
    const PauliErrorOps on_cz = {{"XZ", 0.1}, {"YI", 0.15}, {"II", 0.75}};
    const PauliErrorOps on_cx = {{"Y", 0.2}, {"I", 0.8}};
    NoiseModel m;
    m.add_single_qubit_error(GateType::H, QuantumError(1, on_h));
    m.add_single_qubit_error(GateType::RY, QuantumError(1, on_ry), 1);
    // A one-qubit error on a two-qubit gate acts on each of its qubits independently, which the
    // reference models at the CNOT step as the tensor of the distribution with itself.
    m.add_two_qubit_error(GateType::CNOT, QuantumError(1, on_cnot_each));
    // The entry is given as (2, 1) but matches the gate on (1, 2). The label follows the gate's
    // order, so XZ puts X on qubit 1 and Z on qubit 2.
    m.add_two_qubit_error(GateType::CZ, QuantumError(2, on_cz), 2, 1);
    // The controlled X is found by its first qubit, the control 2. Its error then covers both of
    // its qubits, control first, as (2, 0) at the reference step.
    m.add_single_qubit_error(GateType::X, QuantumError(1, on_cx), 2);  // X controlled by 2

    const QGate h = gate(GateType::H, {0}), ry1 = gate(GateType::RY, {1}, {0.7}),
                ry2 = gate(GateType::RY, {2}, {1.9}), cnot = gate(GateType::CNOT, {0, 1}),
                cz = gate(GateType::CZ, {1, 2}), cx = gate(GateType::X, {0}, {}, {2});
    // The second H, on qubit 1, also draws on_h, because H has errors on every qubit.
    const QProg prog = prog_of({h, ry1, ry2, cnot, cz, gate(GateType::H, {1}), cx, measure(0, 0),
                                measure(1, 1), measure(2, 2)});

    Mat rho = pure_rho(n);
    // Each reference step applies the gate unitary first and then the Kraus channel, if one is
    // given.
    const auto step = [&](const QGate& g, std::vector<Mat> kraus) {
        rho = evolve(rho, gate_operator(n, g));
        if (!kraus.empty()) rho = apply_channel(rho, kraus);
    };
    step(h, pauli_kraus(n, {0}, on_h));
    step(ry1, pauli_kraus(n, {1}, on_ry));
    step(ry2, {});  // RY errors only on qubit 1
    step(cnot, pauli_kraus(n, {0, 1}, tensor_error_ops(on_cnot_each, on_cnot_each)));
    step(cz, pauli_kraus(n, {1, 2}, on_cz));
    step(gate(GateType::H, {1}), pauli_kraus(n, {1}, on_h));
    step(cx, pauli_kraus(n, {2, 0}, tensor_error_ops(on_cx, on_cx)));

    CPUQVM<double> qvm;
    qvm.run(prog, 5000, m);
    // The sampled counts of 5000 shots are compared with the outcome probabilities that the
    // density matrix predicts.
    expect_counts_match(qvm.get_result().counts, outcome_probabilities(rho, {0, 1, 2}), 5000);
}

TEST(NoisyRun, AmplitudeDampingKrausErrors) {
    internal::seed_thread_random_engines_for_testing(12);
    constexpr std::size_t n = 2;
    const double gamma = 0.35;
    // K1 = [[0, sqrt(gamma)], [0, 0]] decays |1> to |0>; read without the
    // transpose it would excite |0> instead.
    const Mat k0 = ref::m2(1, 0, 0, std::sqrt(1 - gamma)), k1 = ref::m2(0, std::sqrt(gamma), 0, 0);
    NoiseModel m;
    // The damping applies after every RY, on the qubit that RY acts on. The CNOT carries no error
    // and evolves purely.
    m.add_single_qubit_error(GateType::RY, QuantumError(1, std::vector<KrausMatrix>{flat(k0), flat(k1)}));

    const QGate ry0 = gate(GateType::RY, {0}, {2.2}), ry1 = gate(GateType::RY, {1}, {0.9});
    const QProg prog = prog_of({ry0, ry1, gate(GateType::CNOT, {1, 0}), measure(0, 0), measure(1, 1)});
    Mat rho = pure_rho(n);
    rho = apply_channel(evolve(rho, gate_operator(n, ry0)),
                        {ref::embed(n, {0}, k0), ref::embed(n, {0}, k1)});
    rho = apply_channel(evolve(rho, gate_operator(n, ry1)),
                        {ref::embed(n, {1}, k0), ref::embed(n, {1}, k1)});
    rho = evolve(rho, gate_operator(n, gate(GateType::CNOT, {1, 0})));

    CPUQVM<double> qvm;
    qvm.run(prog, 5000, m);
    expect_counts_match(qvm.get_result().counts, outcome_probabilities(rho, {0, 1}), 5000);
}

TEST(NoisyRun, TwoQubitChannelOnQubitsThreeAndOne) {
    internal::seed_thread_random_engines_for_testing(13);
    constexpr std::size_t n = 4;
    // Four Kraus operators from a random isometry: sum K^dagger K = I. Bit 0
    // of each matrix is qubit 1 (the smaller), bit 1 is qubit 3.
    const Mat v = ref::random_unitary(16, 99).leftCols(4);
    std::vector<Mat> ks;
    std::vector<KrausMatrix> flats;
    for (int i = 0; i < 4; ++i) {
        // v is 16 x 4 with orthonormal columns. Cut into four 4 x 4 row blocks, it gives sum
        // K^dagger K = v^dagger v = I.
        ks.push_back(v.block(4 * i, 0, 4, 4));
        flats.push_back(flat(ks.back()));
    }
    NoiseModel m;
    // The entry is given as (3, 1), the same order the gate lists. The reference embeds on {1, 3},
    // in ascending order.
    m.add_two_qubit_error(GateType::CNOT, QuantumError(2, flats), 3, 1);

    const QGate h = gate(GateType::H, {3}), ry = gate(GateType::RY, {1}, {0.8}),
                cnot = gate(GateType::CNOT, {3, 1});
    const QProg prog = prog_of({h, ry, cnot, measure(1, 0), measure(3, 1)});
    Mat rho = evolve(evolve(evolve(pure_rho(n), gate_operator(n, h)), gate_operator(n, ry)),
                     gate_operator(n, cnot));
    std::vector<Mat> full;
    for (const Mat& k : ks) full.push_back(ref::embed(n, {1, 3}, k));
    rho = apply_channel(rho, full);

    CPUQVM<double> qvm;
    qvm.run(prog, 5000, m);
    expect_counts_match(qvm.get_result().counts, outcome_probabilities(rho, {1, 3}), 5000);
}

TEST(NoisyRun, ReadoutErrorsByQubitAndForEveryQubit) {
    internal::seed_thread_random_engines_for_testing(14);
    NoiseModel m;
    // Qubit 0 has its own rows. Qubits 1 and 2 take the default rows given next.
    m.set_readout_error({{0.8, 0.2}, {0.3, 0.7}}, 0);
    m.set_readout_error({{0.9, 0.1}, {0.25, 0.75}});
    const QProg prog = prog_of({gate(GateType::X, {0}), gate(GateType::H, {1}), measure(0, 0),
                                measure(1, 1), measure(2, 2)});
    // True outcomes: q0 = 1, q1 fair, q2 = 0; each reported through its rows.
    const double c0[2] = {0.3, 0.7};
    // Qubit 1 is 0 or 1 with half each, so it reports 1 with probability 0.5 * 0.1 + 0.5 * 0.75 =
    // 0.425.
    const double p1 = 0.5 * 0.1 + 0.5 * 0.75;
    const double c1[2] = {1 - p1, p1};
    const double c2[2] = {0.9, 0.1};
    std::map<std::string, double> probs;
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
            for (int c = 0; c < 2; ++c)
                probs[std::to_string(c) + std::to_string(b) + std::to_string(a)] = c0[a] * c1[b] * c2[c];
    CPUQVM<double> qvm;
    qvm.run(prog, 5000, m);
    expect_counts_match(qvm.get_result().counts, probs, 5000);
}
