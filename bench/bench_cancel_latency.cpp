// Ctrl-C latency of long calls on big programs: whole-program copies and
// conversions, the CPU simulator's transpile-and-fuse step, a transpile onto
// a line topology with translation into a basic gate set, and (with --run)
// the exact expectation's run of the program as one circuit, each under a
// cancellation scope whose check never says stop. Reports the longest stretch
// without a check (the worst wait for Ctrl-C, the destruction of what the
// call built included), with the whole time of the call. With
// --variational N, the requests of an ansatz of one parameter and N fixed
// gates on 4 qubits instead: a gradient, gradients of 4 parameter sets, its
// circuit generation and the exact and noisy expectations of the circuit
// (its copy into a program included).
//
//   bench_cancel_latency [--qubits 18] [--gates 600000] [--run 1] [--variational 1200000]
#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/CPUQVM/ProgramFusion.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Transpiler/Transpiler.h"
#include "Variational/Expectation.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"

using namespace Tavro3;
using Clock = std::chrono::steady_clock;

namespace {

Clock::time_point g_last;
double g_longest = 0;

bool record_check() {
    const Clock::time_point now = Clock::now();
    g_longest = std::max(g_longest, std::chrono::duration<double>(now - g_last).count());
    g_last = now;
    return false;
}

// Layers of a random rotation on every qubit and CNOT or CZ on a random
// pairing, until `gates` gates.
QProg random_program(std::size_t n, std::size_t gates, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> angle(-3.14, 3.14);
    const GateType rotations[] = {GateType::RX, GateType::RY, GateType::RZ};
    QProg p;
    std::vector<Qubit> order(n);
    std::iota(order.begin(), order.end(), Qubit(0));
    std::size_t count = 0;
    while (count < gates) {
        for (Qubit q = 0; q < n && count < gates; ++q, ++count)
            p.append(QGate(rotations[rng() % 3], {q}, {angle(rng)}));
        std::shuffle(order.begin(), order.end(), rng);
        for (std::size_t i = 0; i + 1 < n && count < gates; i += 2, ++count)
            p.append(QGate(rng() % 2 ? GateType::CNOT : GateType::CZ, {order[i], order[i + 1]}, {}));
    }
    return p;
}

template <class F>
void measure(const char* name, F&& call) {
    g_longest = 0;
    const Clock::time_point start = Clock::now();
    g_last = start;
    {
        CancellationScope scope(&record_check);
        call();
    }
    const Clock::time_point end = Clock::now();
    g_longest = std::max(g_longest, std::chrono::duration<double>(end - g_last).count());
    std::printf("%-28s %10.3f %14.3f\n", name, std::chrono::duration<double>(end - start).count(),
                g_longest);
}

// The requests of an ansatz RY(0, theta) followed by `gates` fixed gates,
// alternately RY and CNOT on 4 qubits.
void measure_variational(std::size_t gates) {
    constexpr Qubit n = 4;
    VariationalQuantumCircuit vqc;
    vqc.set_Param({1});
    vqc << RY(0, vqc.Param(std::vector<std::size_t>{0}));
    {
        QCircuit fixed;
        for (std::size_t i = 0; i < gates; ++i)
            fixed.append(i % 2 ? QGate(GateType::RY, {Qubit(i % n)}, {0.01 * double(i % 1000)})
                               : QGate(GateType::CNOT, {Qubit(i % n), Qubit((i + 1) % n)}, {}));
        vqc << fixed;
    }
    const Hamiltonian ham(std::map<std::string, std::complex<double>>{{"Z0", 1.0}, {"X1", 0.5}});
    const double one[1] = {0.3};
    const double four[4] = {0.3, 0.4, 0.5, 0.6};
    std::printf("ansatz of %zu gates on %zu qubits\n", gates + 1, std::size_t(n));
    measure("gradient", [&] { vqc.get_gradients(one, ham); });
    measure("gradients of 4 sets", [&] { vqc.get_gradients(four, ham, 4); });
    measure("__call__", [&] { vqc(one, {1}); });
    const QCircuit circuit = vqc(one, {1}).circuits().at(0);
    measure("exact expectation", [&] {
        expectation_with_backend(QProg(circuit), ham, 1, NoiseModel(), 4, "CPU");
    });
    NoiseModel noise;
    noise.add_single_qubit_error(GateType::RY, QuantumError(1, {{"X", 0.01}, {"I", 0.99}}));
    measure("noisy expectation", [&] {
        QProg prog(circuit);
        prog.append(QMeasure(0, ClassicalBitRef(0)));
        prog.append(QMeasure(1, ClassicalBitRef(1)));
        expectation_with_backend(prog, ham, 1, noise, 4, "CPU");
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t qubits = 18, gates = 600000;
    std::size_t run_as_circuit = 0, variational = 0;
    bench::Options(
        "Ctrl-C latency of long calls on a big random program: the longest stretch\n"
        "without a cancellation check in each call, with the call's whole time.")
        .value("--qubits", qubits, "N", "qubits of the program")
        .value("--gates", gates, "N", "gates of the program")
        .value("--run", run_as_circuit, "0|1", "1 also times running the program as one circuit")
        .value("--variational", variational, "N",
               "instead, the requests of an ansatz of N fixed gates (0: none)")
        .parse(argc, argv);
    if (variational != 0) {
        std::printf("%-28s %10s %14s\n", "call", "total[s]", "longest gap[s]");
        measure_variational(variational);
        return 0;
    }
    const bool run = run_as_circuit != 0;
    std::mt19937_64 rng(2026);
    const QProg program = random_program(qubits, gates, rng);
    std::vector<std::vector<int>> line;
    for (int q = 0; q + 1 < int(qubits); ++q) line.push_back({q, q + 1});
    std::printf("%zu qubits, %zu gates\n%-28s %10s %14s\n", qubits, gates, "call", "total[s]",
                "longest gap[s]");
    const QCircuit circuit = program.to_circuit();
    measure("program copy", [&] { QProg copy(program); });
    measure("program to circuit", [&] { program.to_circuit(); });
    measure("program of the circuit", [&] { QProg{circuit}; });
    measure("circuit gates", [&] { circuit.expanded_gates(); });
    measure("expanded nodes", [&] { QProg{circuit}.expanded_nodes(); });
    measure("flattened nodes", [&] { QProg{circuit}.flattened_nodes(); });
    if (run)
        measure("run as one circuit", [&] {
            CPUQVM<double> qvm;
            qvm.run(QProg(program.to_circuit()), 1, NoiseModel());
        });
    measure("transpile_and_fuse", [&] { transpile_and_fuse(program); });
    measure("line topology, basic gates", [&] {
        Transpiler().transpile(program, line, {}, 2, {"RX", "RY", "RZ", "CZ"});
    });
    return 0;
}
