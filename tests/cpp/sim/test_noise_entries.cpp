// How the entries of a noise model are filled and found: errors for a pair
// given in either order, pairs given by half, and errors on gates whose own
// controls give them more qubits than the error covers. Noisy runs are
// checked against density matrices; the errors here happen with probability 1
// or are unitary, so every outcome count is exact.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Core/Noise/NoiseCircuit.h"
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/RandomEngine.h"
#include "SimTestSupport.h"

using namespace Tavro3;
using namespace simtest;

namespace {

Mat pure_rho(std::size_t n) {
    Mat rho = Mat::Zero(Eigen::Index(1) << n, Eigen::Index(1) << n);
    rho(0, 0) = 1;
    return rho;
}

// The unitary of a Pauli label on `qubits` (letter j on qubits[j]).
Mat label_operator(std::size_t n, const QubitVector& qubits, const std::string& label) {
    Mat u = ref::identity(std::size_t(1) << n);
    for (std::size_t j = 0; j < label.size(); ++j) {
        const Mat p = label[j] == 'X' ? ref::pauli_x() : label[j] == 'Y' ? ref::pauli_y()
                    : label[j] == 'Z' ? ref::pauli_z() : ref::identity(2);
        u = ref::embed(n, {qubits[j]}, p) * u;
    }
    return u;
}

std::unordered_map<std::string, std::size_t> run_counts(const QProg& prog, const NoiseModel& m,
                                                        std::size_t shots) {
    CPUQVM<double> qvm;
    qvm.run(prog, shots, m);
    return qvm.get_result().counts;
}

// The message of the exception of kind E that `f` throws; "<no error>", or
// the message of another kind marked as such.
template <class E>
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<another kind of error> ") + e.what();
    }
    return "<no error>";
}

}  // namespace

// Errors added for (1, 0) after errors for (0, 1) join the same entry, as a
// second add for (0, 1) does, and every one of them is applied to a gate on
// the pair in either order. Each acts as it would in an entry of its own: a
// Pauli label letter by letter on the gate's qubits in the gate's order, a
// Kraus matrix with bit j on the j-th smallest of them.
TEST(NoiseEntries, ErrorsForEitherOrderOfAPairAllApply) {
    internal::seed_thread_random_engines_for_testing(21);
    constexpr std::size_t n = 3;
    // Not symmetric under exchanging its two qubits: X on bit 1 (qubit 1 of
    // the pair {0, 1}); were bit 0 taken as qubit 1, it would flip qubit 0.
    const Mat x_on_bit1 = ref::kron(ref::pauli_x(), ref::identity(2));
    const QuantumError first(2, PauliErrorOps{{"XI", 1.0}});   // given for (0, 1)
    const QuantumError second(2, std::vector<KrausMatrix>{flat(x_on_bit1)});  // given for (1, 0)
    const QuantumError third(2, PauliErrorOps{{"ZY", 1.0}});   // given for (1, 0)
    NoiseModel m;
    m.add_two_qubit_error(GateType::CNOT, first, 0, 1);
    m.add_two_qubit_error(GateType::CNOT, second, 1, 0);
    m.add_two_qubit_error(GateType::CNOT, third, 1, 0);
    m.add_two_qubit_error(GateType::CNOT, first, 2, 1);  // another pair keeps its own entry
    EXPECT_EQ(m.two_qubit_errors.size(), 2u);
    for (const QubitVector& q : {QubitVector{0, 1}, QubitVector{1, 0}})
        EXPECT_EQ(m.get_quantum_error(GateType::CNOT, q).size(), 3u) << q[0] << "," << q[1];

    const QGate h = gate(GateType::H, {2}), ry = gate(GateType::RY, {0}, {0.9});
    const QGate forward = gate(GateType::CNOT, {0, 1}), backward = gate(GateType::CNOT, {1, 0});
    const QProg prog = prog_of({h, ry, forward, backward, measure(0, 0), measure(1, 1), measure(2, 2)});

    Mat rho = evolve(evolve(pure_rho(n), gate_operator(n, h)), gate_operator(n, ry));
    for (const QGate& g : {forward, backward}) {
        const QubitVector q = g.qubits();
        rho = evolve(rho, gate_operator(n, g));
        rho = evolve(rho, label_operator(n, q, "XI"));
        rho = evolve(rho, ref::embed(n, {0, 1}, x_on_bit1));  // bit j: the j-th smallest qubit
        rho = evolve(rho, label_operator(n, q, "ZY"));
    }
    expect_counts_match(run_counts(prog, m, 400), outcome_probabilities(rho, {0, 1, 2}), 400);
}

// A pair needs both of its qubits; a negative qubit stands for "every pair"
// only when both are negative. Half a pair is refused, naming the call, and
// leaves the model as it was.
TEST(NoiseEntries, HalfAPairIsRefused) {
    const QuantumError flip(2, PauliErrorOps{{"XX", 1.0}});
    for (const auto& [q0, q1] : std::vector<std::pair<int, int>>{{5, -1}, {-1, 2}, {0, -7}, {-3, 4}}) {
        NoiseModel m;
        const std::string text = error_text<std::invalid_argument>(
            [&] { m.add_two_qubit_error(GateType::CNOT, flip, q0, q1); });
        EXPECT_NE(text.find("add_two_qubit_error"), std::string::npos) << q0 << "," << q1 << ": " << text;
        EXPECT_NE(text.find("both"), std::string::npos) << text;
        EXPECT_FALSE(m.is_enabled()) << q0 << "," << q1;
        EXPECT_TRUE(m.two_qubit_gate_qubits.empty()) << q0 << "," << q1;
    }
    for (const auto& [q0, q1] : std::vector<std::pair<int, int>>{{-1, -1}, {-2, -5}}) {
        NoiseModel m;
        m.add_two_qubit_error(GateType::CNOT, flip, q0, q1);
        EXPECT_TRUE(m.has_gate_error(GateType::CNOT, {7, 3})) << q0 << "," << q1;
        EXPECT_EQ(m.get_quantum_error(GateType::CNOT, {7, 3}).size(), 1u);
    }
}

// A gate's own controls count among its qubits: the gates of a controlled
// circuit are looked up by their first qubit (a control) and their errors act
// on all of their qubits. A one-qubit Pauli error on a controlled one-qubit
// gate acts on the control and the target alike.
TEST(NoiseEntries, OneQubitPauliErrorOnAControlledGateActsOnAllItsQubits) {
    internal::seed_thread_random_engines_for_testing(22);
    constexpr std::size_t n = 3;
    NoiseModel m;
    m.add_single_qubit_error(GateType::H, QuantumError(1, PauliErrorOps{{"Y", 1.0}}));
    m.add_single_qubit_error(GateType::RY, QuantumError(1, PauliErrorOps{{"X", 1.0}}), 2);

    QCircuit body;
    body.append(gate(GateType::H, {0}));
    body.append(gate(GateType::RY, {1}, {0.8}));
    QCircuit controlled = body;
    controlled.control({2});
    const QGate rx = gate(GateType::RX, {2}, {2.1});
    const QProg prog = prog_of({rx, controlled, measure(0, 0), measure(1, 1), measure(2, 2)});

    Mat rho = evolve(pure_rho(n), gate_operator(n, rx));
    const QGate ch = gate(GateType::H, {0}, {}, {2}), cry = gate(GateType::RY, {1}, {0.8}, {2});
    rho = evolve(evolve(rho, gate_operator(n, ch)), label_operator(n, {2, 0}, "YY"));
    rho = evolve(evolve(rho, gate_operator(n, cry)), label_operator(n, {2, 1}, "XX"));
    expect_counts_match(run_counts(prog, m, 4000), outcome_probabilities(rho, {0, 1, 2}), 4000);
}

// The error of a gate listing a control above its target takes the gate's
// qubits in two orders: a Pauli label as listed, letter j on the j-th qubit,
// its controls first; a Kraus matrix in ascending order, bit j on the j-th
// smallest qubit, as the state operations take a Kraus node's qubits. Errors
// of two qubits on one-qubit kinds, written into the model's entries (its add
// calls give a one-qubit kind one-qubit errors only): an X on the label's
// first letter, and amplitude damping on the matrix's bit 1. Both fall on the
// gate's control: listed first, and the larger of its two qubits.
TEST(NoiseEntries, AnErrorOnAControlledGateTakesLabelsAsListedAndKrausBitsInAscendingOrder) {
    internal::seed_thread_random_engines_for_testing(23);
    constexpr std::size_t n = 3;
    const double gamma = 0.45;
    const Mat damp0 = ref::kron(ref::m2(1, 0, 0, std::sqrt(1 - gamma)), ref::identity(2));
    const Mat damp1 = ref::kron(ref::m2(0, std::sqrt(gamma), 0, 0), ref::identity(2));
    NoiseModel m;
    m.single_qubit_gate_qubits[GateType::H] = {};
    m.single_qubit_errors.push_back(
        {GateType::H, -1, {QuantumError(2, PauliErrorOps{{"XI", 1.0}})}});
    m.single_qubit_gate_qubits[GateType::RY] = {};
    m.single_qubit_errors.push_back(
        {GateType::RY, -1, {QuantumError(2, std::vector<KrausMatrix>{flat(damp0), flat(damp1)})}});

    const QGate rx2 = gate(GateType::RX, {2}, {2.1}), rx1 = gate(GateType::RX, {1}, {0.7});
    const QGate ch = gate(GateType::H, {0}, {}, {1});            // qubits listed 1, 0
    const QGate cry = gate(GateType::RY, {1}, {1.3}, {2});       // qubits listed 2, 1
    const QProg prog = prog_of({rx2, rx1, ch, cry, measure(0, 0), measure(1, 1), measure(2, 2)});

    Mat rho = evolve(evolve(pure_rho(n), gate_operator(n, rx2)), gate_operator(n, rx1));
    rho = evolve(evolve(rho, gate_operator(n, ch)), label_operator(n, {1, 0}, "XI"));
    rho = apply_channel(evolve(rho, gate_operator(n, cry)),
                        {ref::embed(n, {1, 2}, damp0), ref::embed(n, {1, 2}, damp1)});
    expect_counts_match(run_counts(prog, m, 4000), outcome_probabilities(rho, {0, 1, 2}), 4000);
}

// An error that cannot act on all of a controlled gate's qubits (a Kraus
// error of fewer qubits, a Pauli-label error on a gate of three and more) is
// refused when the noisy program is built, before any state is touched, with
// a message that names the gate, its controls and both qubit counts.
TEST(NoiseEntries, ErrorsThatCannotCoverAControlledGateAreRefusedByName) {
    const double r = std::sqrt(0.5);
    const QuantumError kraus1(1, std::vector<KrausMatrix>{{r, 0, 0, r}, {0, r, r, 0}});
    const QuantumError kraus2(2, std::vector<KrausMatrix>{flat(ref::identity(4))});
    const QuantumError pauli1(1, PauliErrorOps{{"X", 1.0}});
    const QuantumError pauli2(2, PauliErrorOps{{"XX", 1.0}});
    QCircuit body;
    body.append(gate(GateType::H, {0}));
    body.append(gate(GateType::CNOT, {0, 1}));
    QCircuit controlled = body;
    controlled.control({2});
    const QProg prog = prog_of({gate(GateType::X, {2}), controlled, measure(0, 0), measure(1, 1)});

    struct Case {
        const char* name;
        std::function<void(NoiseModel&)> add;
        std::vector<std::string> fragments;
    };
    const std::vector<Case> cases = {
        {"2-qubit Pauli on controlled CNOT",
         [&](NoiseModel& m) { m.add_two_qubit_error(GateType::CNOT, pauli2); },
         {"CNOT", "controls 2", "3 qubits", "2 qubits", "Pauli"}},
        {"1-qubit Pauli on controlled CNOT",
         [&](NoiseModel& m) { m.add_two_qubit_error(GateType::CNOT, pauli1); },
         {"CNOT", "controls 2", "3 qubits", "1 qubit", "Pauli"}},
        {"2-qubit Kraus on controlled CNOT",
         [&](NoiseModel& m) { m.add_two_qubit_error(GateType::CNOT, kraus2); },
         {"CNOT", "controls 2", "3 qubits", "2 qubits", "Kraus"}},
        {"1-qubit Kraus on controlled H",
         [&](NoiseModel& m) { m.add_single_qubit_error(GateType::H, kraus1); },
         {"H ", "controls 2", "2 qubits", "1 qubit", "Kraus"}},
    };
    for (const Case& c : cases) {
        NoiseModel m;
        c.add(m);
        const std::string built = error_text<std::invalid_argument>(
            [&] { NoiseCircuit::instance().build_noisy_prog(prog, m); });
        for (const std::string& f : c.fragments)
            EXPECT_NE(built.find(f), std::string::npos) << c.name << ": '" << f << "' in " << built;
        // A run meets the same refusal, not a failure from inside a kernel.
        EXPECT_EQ(error_text<std::invalid_argument>([&] { run_counts(prog, m, 10); }), built) << c.name;
    }
    // Uncontrolled, the same errors apply.
    NoiseModel kraus_on_h;
    kraus_on_h.add_single_qubit_error(GateType::H, kraus1);
    kraus_on_h.add_two_qubit_error(GateType::CNOT, kraus2);
    const QProg plain = prog_of({body, measure(0, 0), measure(1, 1)});
    EXPECT_EQ(NoiseCircuit::instance().build_noisy_prog(plain, kraus_on_h).expanded_nodes().size(), 6u);
}
