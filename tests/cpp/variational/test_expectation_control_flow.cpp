// Programs with conditional or loop parts on the entries that take every gate
// of a program once: every expectation entry (both methods, both operator
// kinds, every backend name) and a noisy run (CPU and GPU) refuse them with
// one message, before the backend is chosen, the memory weighed or a state
// made, whether a branch is taken or not and however deep the part is
// nested. Programs without such parts, nested plain programs included, keep
// their values.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/RandomEngine.h"
#include "GPUQVM/GPUQVM.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Variational/Expectation.h"
#include "Variational/VariationalGateFactories.h"
#include "VariationalTestSupport.h"
#include "support/ExpectThrow.h"
#include "support/ControlFlowPrograms.h"
#include "support/InChild.h"
#include "support/SmallStack.h"

using namespace Tavro3;

namespace {

const std::string kExpectationRefusal =
    "Expectation of a program with conditional or loop parts is not supported: whether a branch "
    "or loop body runs depends on the classical bits of each shot.";
using support::kNoisyRunRefusal;

// Enabled, yet with no error on any gate these programs hold: a gate error on
// T and a readout that reports every outcome as it is.
NoiseModel inert_noise() {
    NoiseModel m;
    m.add_single_qubit_error(GateType::T, QuantumError(1, PauliErrorOps{{"X", 1.0}}), -1);
    m.set_readout_error({{1.0, 0.0}, {0.0, 1.0}});
    return m;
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

struct Entry {
    std::string name;
    std::function<void(const QProg&)> call;
    const std::string* refusal;
};

std::vector<Entry> entries() {
    const Hamiltonian h({{"Z0", 1.0}, {"X1", 0.5}});
    const PauliOperator op = h.pauli_operator();
    std::vector<Entry> out;
    for (const std::string backend : {"CPU", "GPU", "cpu"}) {
        out.push_back({"expectation_with_backend, Hamiltonian, exact, " + backend,
                       [=](const QProg& p) { expectation_with_backend(p, h, 1, NoiseModel(), 1, backend); },
                       &kExpectationRefusal});
        out.push_back({"expectation_with_backend, Hamiltonian, sampled, " + backend,
                       [=](const QProg& p) { expectation_with_backend(p, h, 50, inert_noise(), 1, backend); },
                       &kExpectationRefusal});
        out.push_back({"expectation_with_backend, PauliOperator, exact, " + backend,
                       [=](const QProg& p) { expectation_with_backend(p, op, 1, NoiseModel(), 1, backend); },
                       &kExpectationRefusal});
        out.push_back({"expectation_with_backend, PauliOperator, sampled, " + backend,
                       [=](const QProg& p) { expectation_with_backend(p, op, 50, inert_noise(), 1, backend); },
                       &kExpectationRefusal});
    }
    out.push_back({"expectation_on_cpu, exact",
                   [=](const QProg& p) { expectation_on_cpu(p, op, 1, NoiseModel(), 1); },
                   &kExpectationRefusal});
    out.push_back({"expectation_on_cpu, sampled",
                   [=](const QProg& p) { expectation_on_cpu(p, op, 50, inert_noise(), 1); },
                   &kExpectationRefusal});
    out.push_back({"expectation_on_gpu, exact",
                   [=](const QProg& p) { expectation_on_gpu(p, op, 1, NoiseModel(), 1); },
                   &kExpectationRefusal});
    out.push_back({"expectation_on_gpu, sampled",
                   [=](const QProg& p) { expectation_on_gpu(p, op, 50, inert_noise(), 1); },
                   &kExpectationRefusal});
    out.push_back({"noisy CPU run", [](const QProg& p) { CPUQVM<double>().run(p, 5, inert_noise()); },
                   &kNoisyRunRefusal});
    // Where a GPU simulator can be made (a device, or the build without the
    // CUDA backend); the GPU tests of a CUDA build run it on their host runtime.
    if (gpu_available())
        out.push_back({"noisy GPU run", [](const QProg& p) { GPUQVM().run(p, 5, inert_noise()); },
                       &kNoisyRunRefusal});
    return out;
}

}  // namespace

// Each entry refuses each program with its one message and writes nothing
// else: no notice of a fallback from the GPU or from a backend name.
TEST(ExpectationControlFlow, EveryEntryRefusesAProgramWithConditionalOrLoopPartsBeforeAnything) {
    const std::vector<Entry> all = entries();
    for (bool wide : {false, true}) {
        for (const support::ControlFlowProgram& program : support::control_flow_programs(wide)) {
            for (const Entry& entry : all) {
                SCOPED_TRACE(entry.name + ", " + program.name + (wide ? ", 46 qubits" : ""));
                testing::internal::CaptureStderr();
                const std::string text = runtime_error_text([&] { entry.call(program.prog); });
                const std::string err = testing::internal::GetCapturedStderr();
                EXPECT_EQ(text, *entry.refusal);
                EXPECT_EQ(err.find("falling back"), std::string::npos) << err;
            }
        }
    }
}

// A loop 100,000 plain levels deep, on a thread with a small stack: a search
// for it that recursed once per level would overflow the stack (sanitizers'
// larger frames want more room).
TEST(ExpectationControlFlow, APartNestedAnyDepthIsFoundWithoutADeeperStack) {
    constexpr std::size_t kStack = (support::kAddressSanitizer ? 256 : 64) * 1024;
    QProg deep;
    deep.append(RY(0, 0.8));
    QProg body;
    body.append(X(0));
    deep.append(support::nested_plain(QProg::make_loop({5}, std::move(body)), 100000));
    support::on_small_stack(kStack, [&] {
        testing::internal::CaptureStderr();
        EXPECT_EQ(runtime_error_text([&] {
                      expectation_with_backend(deep, Hamiltonian({{"Z0", 1.0}}), 1, NoiseModel(), 1, "CPU");
                  }),
                  kExpectationRefusal);
        EXPECT_EQ(runtime_error_text([&] { CPUQVM<double>().run(deep, 5, inert_noise()); }),
                  kNoisyRunRefusal);
        testing::internal::GetCapturedStderr();
    });
}

// RY(0, 0.8), then CNOT(0, 1) and RX(1, 0.3) nested in plain programs two
// levels deep and a circuit: no conditional or loop part, so every entry
// takes it. Exact values equal the dense reference's; sampled ones (without
// any error in effect) lie within 5 sigma of it, sigma being at most
// sqrt(1 / shots) for each term's estimate of a value in [-1, 1].
TEST(ExpectationControlFlow, ProgramsWithoutSuchPartsKeepTheirValues) {
    internal::seed_thread_random_engines_for_testing(68);
    QCircuit gates;
    gates.append(RY(0, 0.8));
    gates.append(CNOT(0, 1));
    gates.append(RX(1, 0.3));
    QCircuit tail;
    tail.append(RX(1, 0.3));
    QProg inner;
    inner.append(CNOT(0, 1));
    inner.append(tail);
    QProg prog;
    prog.append(RY(0, 0.8));
    prog.append(support::nested_plain(std::move(inner), 2));

    const Hamiltonian h({{"Z0", 1.0}, {"Z1", 0.5}, {"Y1", -0.25}});
    const double want =
        vtest::operator_expectation(2, vtest::circuit_state(2, gates), h.pauli_operator());
    const std::size_t shots = 4000;
    const double bound = 5 * (1.0 + 0.5 + 0.25) / std::sqrt(double(shots));

    testing::internal::CaptureStderr();  // the fallback notices
    for (const std::string backend : {"CPU", "GPU", "cpu"}) {
        SCOPED_TRACE(backend);
        EXPECT_NEAR(expectation_with_backend(prog, h, 1, NoiseModel(), 1, backend), want, 1e-12);
        EXPECT_NEAR(expectation_with_backend(prog, h, shots, inert_noise(), 1, backend), want, bound);
    }
    EXPECT_NEAR(expectation_on_cpu(prog, h.pauli_operator(), 1, NoiseModel(), 1), want, 1e-12);
    EXPECT_NEAR(expectation_on_cpu(prog, h.pauli_operator(), shots, inert_noise(), 1), want, bound);
    testing::internal::GetCapturedStderr();

    // The noisy run takes it too: Z0 measured over the shots.
    QProg measured(prog);
    measured.append(QMeasure(0, ClassicalBitRef(0)));
    CPUQVM<double> qvm;
    qvm.run(measured, shots, inert_noise());
    const auto& counts = qvm.get_result().counts;
    const double ones = counts.count("1") ? double(counts.at("1")) : 0.0;
    const double z0 = vtest::operator_expectation(
        2, vtest::circuit_state(2, gates), Hamiltonian({{"Z0", 1.0}}).pauli_operator());
    EXPECT_NEAR(1.0 - 2.0 * ones / double(shots), z0, 5 / std::sqrt(double(shots)));
}
