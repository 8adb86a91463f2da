// Gates whose qubit list is refused, made by every C++ route that builds one,
// on both sides of the simulator's fusion step (11 qubits), in the program
// itself, in a branch never taken and in a loop body never run: a gate
// without targets, with more or fewer targets than its kind takes, naming a
// target twice or with a control that is also a target is refused with one
// message per fault by every run path, the expectation, the gradient and the
// transpiler's own entry; a control listed twice counts once. Every kind
// with a fixed count is refused one target too many and one too few; a
// barrier naming a qubit twice passes, as every kind that acts on no state.
// Each gate runs in a forked child, so that a run that never returns fails
// its case instead of the whole test binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/GateQubits.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "GPUQVM/GPUQVM.h"
#include "SimTestSupport.h"
#include "Transpiler/Transpiler.h"
#include "Variational/Expectation.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"
#include "support/ExpectThrow.h"
#include "support/InChild.h"

using namespace Tavro3;
using namespace simtest;

namespace {

constexpr const char* kRepeated = "Repeated qubit positions found.";
const std::size_t kSizes[] = {4, 12};

struct RefusedGate {
    std::string name;
    std::function<QGate()> make;
    std::string message;
};

// A 2^n x 2^n unitary (a permutation of the basis), for oracle gates.
MatrixXcd oracle_matrix(std::size_t n) {
    const Eigen::Index side = Eigen::Index(1) << n;
    MatrixXcd m = MatrixXcd::Zero(side, side);
    for (Eigen::Index i = 0; i < side; ++i) m((i + 1) % side, i) = 1.0;
    return m;
}

std::string count_message(const std::string& kind, std::size_t takes, std::size_t got) {
    return "Gate " + kind + " takes " + std::to_string(takes) + " target qubit" +
           (takes == 1 ? "" : "s") + ", got " + std::to_string(got) + ".";
}

// Each gate names qubit 1 twice (qubit 0 for add_controls), or holds a
// target list of the wrong length (none, one fewer or one more than its kind
// takes, from qubit 1 up).
const std::vector<RefusedGate>& refused_gates() {
    static const std::vector<RefusedGate> gates = [] {
        std::vector<RefusedGate> out = {
            {"CNOT(1, 1)", [] { return CNOT(1, 1); }, kRepeated},
            {"CZ(1, 1)", [] { return QGate(GateType::CZ, {1, 1}, {}); }, kRepeated},
            {"SWAP(1, 1)", [] { return SWAP(1, 1); }, kRepeated},
            {"H(1).control({1})", [] { return H(1).control(QubitVector{1}); }, kRepeated},
            {"CNOT(0, 2).set_qubits({1, 1}, {})", [] { return CNOT(0, 2).set_qubits({1, 1}, {}); },
             kRepeated},
            {"H(0).set_qubits({1}, {1})", [] { return H(0).set_qubits({1}, {1}); }, kRepeated},
            {"H(0).add_controls({0})", [] { return H(0).add_controls({0}); }, kRepeated},
            {"H(1).control({2, 1})", [] { return H(1).control(QubitVector{2, 1}); }, kRepeated},
            {"ORACLE (matrix 4x4) on {1, 1}", [] { return QGate(oracle_matrix(2), {1, 1}); }, kRepeated},
            {"H on no target, controlled by 1",
             [] { return H(0).set_qubits({}, {1}); }, "Gate H has no target qubit."},
        };
        // Kind, targets it takes, and the gate on the given targets.
        struct Kind {
            std::string name;
            std::size_t takes;
            std::function<QGate(const QubitVector&)> on;
        };
        const std::vector<Kind> kinds = {
            {"H", 1, [](const QubitVector& t) { return H(1).set_qubits(t, {}); }},
            {"RX", 1, [](const QubitVector& t) { return RX(1, 0.8).set_qubits(t, {}); }},
            {"CNOT", 2, [](const QubitVector& t) { return CNOT(1, 2).set_qubits(t, {}); }},
            {"SWAP", 2, [](const QubitVector& t) { return SWAP(1, 2).set_qubits(t, {}); }},
            {"CU", 2,
             [](const QubitVector& t) {
                 return QGate(GateType::CU, {1, 2}, {0.1, 0.2, 0.3, 0.4}).set_qubits(t, {});
             }},
            {"TOFFOLI", 3,
             [](const QubitVector& t) { return QGate(GateType::TOFFOLI, {1, 2, 3}, {}).set_qubits(t, {}); }},
            {"ORACLE (matrix 4x4)", 2,
             [](const QubitVector& t) { return QGate(oracle_matrix(2), {1, 2}).set_qubits(t, {}); }},
            {"ORACLE (matrix 8x8)", 3,
             [](const QubitVector& t) { return Oracle({1, 2, 3}, oracle_matrix(3)).set_qubits(t, {}); }},
        };
        for (const Kind& kind : kinds) {
            const auto first = [](std::size_t count) {
                QubitVector t(count);
                for (std::size_t i = 0; i < count; ++i) t[i] = i + 1;
                return t;
            };
            std::vector<std::size_t> counts = {0, kind.takes + 1};
            if (kind.takes > 1) counts.push_back(kind.takes - 1);
            for (std::size_t count : counts) {
                const std::string message =
                    count == 0 ? "Gate " + kind.name.substr(0, kind.name.find(' ')) +
                                     " has no target qubit."
                               : count_message(kind.name, kind.takes, count);
                out.push_back({kind.name + " on " + std::to_string(count) + " targets",
                               [on = kind.on, t = first(count)] { return on(t); }, message});
            }
        }
        // Two faults, one target too many and a control that is a target:
        // the count is the one reported.
        out.push_back({"H on {1, 2} controlled by 1", [] { return H(1).set_qubits({1, 2}, {1}); },
                       count_message("H", 1, 2)});
        return out;
    }();
    return gates;
}

// Where the gate stands: in the program itself, in the one branch of a
// conditional program, or in the body of a loop; the branch is never taken
// and the body never run, since their bit, qubit 0 measured first, reads 0.
enum class Place { program, branch, loop };
const Place kPlaces[] = {Place::program, Place::branch, Place::loop};

const char* place_name(Place place) {
    switch (place) {
        case Place::program: return "in the program";
        case Place::branch: return "in a branch never taken";
        case Place::loop: return "in a loop body never run";
    }
    return "";
}

// The gate where `place` puts it, then H on qubit 2 and every qubit up to n - 1.
QProg program_around(const QGate& gate, std::size_t n, Place place = Place::program) {
    QProg prog;
    QProg inner;
    inner.append(gate);
    if (place != Place::program) prog.append(QMeasure(0, ClassicalBitRef(0)));
    if (place == Place::program)
        prog.append(gate);
    else if (place == Place::branch)
        prog.append(QProg::make_conditional({BranchExp{{0}, false}}, {inner}));
    else
        prog.append(QProg::make_loop({0}, inner));
    for (std::size_t q = 2; q < n; ++q) prog.append(H(q));
    return prog;
}

// A model that sends a run down the shot-by-shot path: an error on a gate
// kind the program does not hold.
NoiseModel gate_error_model() {
    NoiseModel model;
    model.add_single_qubit_error(GateType::T, QuantumError(1, PauliErrorOps{{"X", 1.0}}), 0);
    return model;
}

// Runs `check` in a forked child that a hang ends; an exception it lets out
// is a failure of the child's checks, not an escape into the test binary.
void in_child(const std::function<void()>& check) {
    support::in_forked_child([&] {
        try {
            check();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception: " << e.what();
        }
    });
}

// Whether a GPU simulator can be made here (a device and a driver).
bool gpu_available() {
    try {
        GPUQVM probe;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Whether the GPU simulator runs a program here: a build without the CUDA
// backend makes one that refuses every run.
bool gpu_runs() {
    if (!gpu_available()) return false;
    try {
        QProg one;
        one.append(H(0));
        GPUQVM().run(one, 1, NoiseModel());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The gradient of RY(0) on a parameter followed by the program's gates,
// every branch and loop body included: of one parameter set, or of `groups`
// sets in one request (none: nothing runs).
void gradient_around(const QProg& prog, std::optional<std::size_t> groups = std::nullopt) {
    VariationalQuantumCircuit vqc;
    vqc.set_Param(std::vector<std::size_t>{1});
    vqc << RY(0, vqc.Param(std::vector<std::size_t>{0})) << prog.to_circuit();
    const double angle = 0.3;
    const Hamiltonian z0({{"Z0", 1.0}});
    if (groups)
        vqc.get_gradients(&angle, z0, *groups);
    else
        vqc.get_gradients(&angle, z0);
}

// Every entry that runs or transpiles a program, by name; the GPU run where
// a GPU simulator can be made.
std::vector<std::pair<std::string, std::function<void(const QProg&)>>> entries() {
    std::vector<std::pair<std::string, std::function<void(const QProg&)>>> out = {
        {"run, one shot", [](const QProg& p) { CPUQVM<double>().run(p, 1, NoiseModel()); }},
        {"run, measured shots",
         [](const QProg& p) {
             QProg measured(p);
             measured.append(QMeasure(2, ClassicalBitRef(0)));
             CPUQVM<double>().run(measured, 100, NoiseModel());
         }},
        {"run, noisy", [](const QProg& p) { CPUQVM<double>().run(p, 3, gate_error_model()); }},
        {"run_circuit",
         [](const QProg& p) {
             CPUQVM<double> qvm;
             qvm.init_state(CPUQVM<double>::Amplitudes(std::size_t(1) << 12, 0.0));
             qvm.run_circuit(p.to_circuit());
         }},
        {"transpile", [](const QProg& p) { Transpiler().transpile(p, {}, {}, 2, {}); }},
        {"expectation",
         [](const QProg& p) {
             expectation_with_backend(p, Hamiltonian({{"Z0", 1.0}}), 0, NoiseModel(), 1, "CPU");
         }},
        {"expectation, GPU backend",
         [](const QProg& p) {
             expectation_with_backend(p, Hamiltonian({{"Z0", 1.0}}), 0, NoiseModel(), 1, "GPU");
         }},
        {"gradient", [](const QProg& p) { gradient_around(p); }},
        {"gradient, no groups", [](const QProg& p) { gradient_around(p, 0); }},
    };
    if (gpu_available())
        out.emplace_back("GPU run", [](const QProg& p) { GPUQVM().run(p, 1, NoiseModel()); });
    return out;
}

}  // namespace

TEST(GateQubits, EveryEntryRefusesAGateWithOneMessagePerFault) {
    for (const RefusedGate& gate : refused_gates()) {
        for (std::size_t n : kSizes) {
            SCOPED_TRACE(gate.name + " on " + std::to_string(n) + " qubits");
            in_child([&] {
                for (Place place : kPlaces) {
                    const QProg prog = program_around(gate.make(), n, place);
                    for (const auto& [name, entry] : entries()) {
                        EXPECT_EQ(runtime_error_text([&] { entry(prog); }), gate.message)
                            << name << ", " << place_name(place);
                    }
                }
            });
        }
    }
}

TEST(GateQubits, AControlListedTwiceCountsOnceOnEveryRunPath) {
    const double angle = 0.7;
    for (std::size_t n : kSizes) {
        SCOPED_TRACE(std::to_string(n) + " qubits");
        // RY(1), X(2) controlled by 1 listed twice, H on 0 and on 3 up.
        QProg prog;
        prog.append(gate(GateType::RY, {1}, {angle}));
        prog.append(QGate(GateType::X, {2}, {1, 1}, {}));
        Vec want = zero_state(n);
        want = ref::apply_on_qubits(n, {1}, ref::pauli_rotation(ref::pauli_y(), angle), want);
        want = ref::apply_controlled_on_qubits(n, {2}, {1}, ref::pauli_x(), want);
        for (std::size_t q = 0; q < n; ++q) {
            if (q == 1 || q == 2) continue;
            prog.append(H(q));
            want = ref::apply_on_qubits(n, {q}, ref::hadamard(), want);
        }
        in_child([&] {
            CPUQVM<double> qvm;
            qvm.run(prog, 1, NoiseModel());
            EXPECT_LT(phase_free_distance(to_vec(qvm.get_result().final_state), want), 1e-12);
            // The transpiled program (each control once) runs to the same state.
            const QProg transpiled = Transpiler().transpile(prog, {}, {}, 2, {});
            CPUQVM<double> again;
            again.run(transpiled, 1, NoiseModel());
            EXPECT_LT(phase_free_distance(to_vec(again.get_result().final_state), want), 1e-12);
            // Measured on the sampled path: qubit 2 follows qubit 1, so the
            // two bits always agree.
            QProg measured(prog);
            measured.append(QMeasure(1, ClassicalBitRef(0)));
            measured.append(QMeasure(2, ClassicalBitRef(1)));
            CPUQVM<double> sampled;
            sampled.run(measured, 200, NoiseModel());
            const std::vector<double> p = sampled.get_result().get_prob_list({});
            ASSERT_EQ(p.size(), 4u);
            EXPECT_EQ(p[1] + p[2], 0.0);
        });
    }
}

namespace {

// The number of targets each kind acting on the state takes, written out here
// apart from the check's own table; 0 where the kind fixes no count (ORACLE:
// its matrix does).
const std::map<std::string, std::size_t> kTargetsTaken = {
    {"GATE_NOP", 0}, {"GATE_UNDEFINED", 0}, {"ORACLE", 0},
    {"P0", 1},  {"P1", 1},  {"I", 1},  {"X", 1},    {"Y", 1},  {"Z", 1},  {"X1", 1},
    {"Y1", 1},  {"Z1", 1},  {"H", 1},  {"T", 1},    {"S", 1},  {"P", 1},  {"RX", 1},
    {"RY", 1},  {"RZ", 1},  {"RPHI", 1}, {"U1", 1}, {"U2", 1}, {"U3", 1}, {"U4", 1},
    {"P00", 2}, {"P11", 2}, {"CNOT", 2}, {"CZ", 2}, {"CU", 2}, {"CP", 2}, {"MS", 2},
    {"RYY", 2}, {"RXX", 2}, {"RZZ", 2}, {"RZX", 2}, {"ISWAP", 2}, {"SQISWAP", 2}, {"SWAP", 2},
    {"TOFFOLI", 3},
};

// The check's text for the gate, or "<no error>".
std::string check_text(const QGate& gate) {
    return runtime_error_text([&] { check_gate_qubits(gate); });
}

QubitVector from_one(std::size_t count) {
    QubitVector t(count);
    for (std::size_t i = 0; i < count; ++i) t[i] = i + 1;
    return t;
}

}  // namespace

// Each kind from the table of names, so that a kind added later cannot be
// left out: its exact count passes, one more and one fewer are refused.
TEST(GateQubits, EveryKindWithAFixedCountRefusesOneTargetTooManyAndOneTooFew) {
    std::size_t checked = 0;
    for (const auto& [type, name] : gate_type_to_name()) {
        if (type >= GateType::BARRIER) continue;
        const auto taken = kTargetsTaken.find(name);
        ASSERT_NE(taken, kTargetsTaken.end()) << "no count written out for the kind " << name;
        const std::size_t takes = taken->second;
        if (takes == 0) continue;
        SCOPED_TRACE(name);
        const auto on = [type = type](std::size_t count) { return QGate(type, from_one(count), {}); };
        EXPECT_EQ(check_text(on(takes)), "<no error>");
        EXPECT_EQ(check_text(on(takes + 1)), count_message(name, takes, takes + 1));
        EXPECT_EQ(check_text(on(takes - 1)), takes == 1 ? "Gate " + name + " has no target qubit."
                                                       : count_message(name, takes, takes - 1));
        ++checked;
    }
    EXPECT_EQ(checked, 36u);  // every kind written out above with a count
}

// Barriers, measurements, echoes and idles act on no state, and the check
// passes them whatever their lists: a qubit named twice, more qubits than any
// kind takes. A barrier naming a qubit twice runs on every entry.
TEST(GateQubits, KindsThatActOnNoStatePassWhateverTheirLists) {
    for (const auto& [type, name] : gate_type_to_name()) {
        if (type < GateType::BARRIER) continue;
        for (const QubitVector& targets : {QubitVector{1, 1}, QubitVector{2, 1, 2}, from_one(6)})
            EXPECT_EQ(check_text(QGate(type, targets, {})), "<no error>") << name << " on " << targets.size();
    }
    for (std::size_t n : kSizes) {
        SCOPED_TRACE(std::to_string(n) + " qubits");
        in_child([&] {
            const QProg prog = program_around(QGate(GateType::BARRIER, {1, 2, 1}, {}), n);
            for (const auto& [name, entry] : entries()) {
                if (name == "GPU run" && !gpu_runs()) continue;
                EXPECT_EQ(runtime_error_text([&] { entry(prog); }), "<no error>") << name;
            }
        });
    }
}
