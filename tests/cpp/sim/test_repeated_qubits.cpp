// Gates that name one qubit twice, made by every C++ route that builds one,
// on both sides of the simulator's fusion step (11 qubits): a repeated target
// or a control that is also a target is refused with one message by every run
// path and by the transpiler's own entry; a control listed twice counts once.
// Each gate runs in a forked child, so that a run that never returns fails
// its case instead of the whole test binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "GPUQVM/GPUQVM.h"
#include "SimTestSupport.h"
#include "Transpiler/Transpiler.h"
#include "support/ExpectThrow.h"
#include "support/InChild.h"

using namespace Tavro3;
using namespace simtest;

namespace {

constexpr const char* kRepeated = "Repeated qubit positions found.";
const std::size_t kSizes[] = {4, 12};

struct RefusedGate {
    const char* name;
    std::function<QGate()> make;
};

// Each gate names qubit 1 twice (qubit 0 for add_controls), and nothing
// before it acts on that qubit.
const std::vector<RefusedGate>& refused_gates() {
    static const std::vector<RefusedGate> gates = {
        {"CNOT(1, 1)", [] { return CNOT(1, 1); }},
        {"CZ(1, 1)", [] { return QGate(GateType::CZ, {1, 1}, {}); }},
        {"SWAP(1, 1)", [] { return SWAP(1, 1); }},
        {"H(1).control({1})", [] { return H(1).control(QubitVector{1}); }},
        {"CNOT(0, 2).set_qubits({1, 1}, {})", [] { return CNOT(0, 2).set_qubits({1, 1}, {}); }},
        {"H(0).set_qubits({1}, {1})", [] { return H(0).set_qubits({1}, {1}); }},
        {"H(0).add_controls({0})", [] { return H(0).add_controls({0}); }},
        {"H(1).control({2, 1})", [] { return H(1).control(QubitVector{2, 1}); }},
    };
    return gates;
}

// The gate, then H on qubit 2 and every qubit up to n - 1.
QProg program_around(const QGate& gate, std::size_t n) {
    QProg prog;
    prog.append(gate);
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
    };
    if (gpu_available())
        out.emplace_back("GPU run", [](const QProg& p) { GPUQVM().run(p, 1, NoiseModel()); });
    return out;
}

}  // namespace

TEST(RepeatedQubits, EveryEntryRefusesARepeatedTargetWithOneMessage) {
    for (const RefusedGate& gate : refused_gates()) {
        for (std::size_t n : kSizes) {
            SCOPED_TRACE(std::string(gate.name) + " on " + std::to_string(n) + " qubits");
            in_child([&] {
                const QProg prog = program_around(gate.make(), n);
                for (const auto& [name, entry] : entries()) {
                    std::fprintf(stderr, "%s on %zu qubits, %s\n", gate.name, n, name.c_str());
                    EXPECT_EQ(runtime_error_text([&] { entry(prog); }), kRepeated) << name;
                }
            });
        }
    }
}

TEST(RepeatedQubits, AControlListedTwiceCountsOnceOnEveryRunPath) {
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
