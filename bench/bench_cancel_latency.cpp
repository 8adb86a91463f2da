// Ctrl-C latency of long calls on big programs: whole-program copies and
// conversions, the CPU simulator's transpile-and-fuse step, a transpile onto
// a line topology with translation into a basic gate set, and (with --run)
// the exact expectation's run of the program as one circuit, each under a
// cancellation scope whose check never says stop. Reports the longest stretch
// without a check (the worst wait for Ctrl-C, the destruction of what the
// call built included), with the whole time of the call.
//
//   bench_cancel_latency [--qubits 18] [--gates 600000] [--run 1]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/CPUQVM/ProgramFusion.h"
#include "Transpiler/Transpiler.h"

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

}  // namespace

int main(int argc, char** argv) {
    std::size_t qubits = 18, gates = 600000;
    std::size_t run_as_circuit = 0;
    bench::Options(
        "Ctrl-C latency of long calls on a big random program: the longest stretch\n"
        "without a cancellation check in each call, with the call's whole time.")
        .value("--qubits", qubits, "N", "qubits of the program")
        .value("--gates", gates, "N", "gates of the program")
        .value("--run", run_as_circuit, "0|1", "1 also times running the program as one circuit")
        .parse(argc, argv);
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
