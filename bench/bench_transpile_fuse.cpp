// Transpile-and-fuse benchmark: random circuits of depth 20 (a layer is a
// random rotation RX, RY or RZ on every qubit followed by CNOT or CZ on a
// random pairing of the qubits), simulated by the CPU simulator with its
// transpile-and-fuse step (CPUQVM::run) and gate by gate without it; also the
// time of the level-2 transpile alone and of transpile plus fusion.
//
//   bench_transpile_fuse [--qubits 16,20,22,24] [--depth 20] [--min-time 0.5]
//
// Each time is the best of repeated runs lasting at least --min-time seconds
// in total (at least two runs). Ratios: unfused / fused, transpile / fused.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/CPUQVM/ProgramFusion.h"
#include "Transpiler/Transpiler.h"

using namespace Tavro3;

namespace {

double min_time = 0.5;

double best_seconds(const std::function<void()>& run) { return bench::best_seconds(run, min_time, 2); }

QProg random_circuit(std::size_t n, std::size_t depth, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> angle(-3.14, 3.14);
    const GateType rotations[] = {GateType::RX, GateType::RY, GateType::RZ};
    QProg p;
    std::vector<Qubit> order(n);
    std::iota(order.begin(), order.end(), Qubit(0));
    for (std::size_t layer = 0; layer < depth; ++layer) {
        for (Qubit q = 0; q < n; ++q) p.append(QGate(rotations[rng() % 3], {q}, {angle(rng)}));
        std::shuffle(order.begin(), order.end(), rng);
        for (std::size_t i = 0; i + 1 < n; i += 2)
            p.append(QGate(rng() % 2 ? GateType::CNOT : GateType::CZ, {order[i], order[i + 1]}, {}));
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> qubits = {16, 20, 22, 24};
    std::size_t depth = 20;
    bench::Options(
        "Transpile-and-fuse benchmark: random layered circuits simulated by the CPU\n"
        "simulator with its transpile-and-fuse step and gate by gate without it,\n"
        "and the time of the level-2 transpile alone and of transpile plus fusion.")
        .value("--qubits", qubits, "N,N,...", "qubits of the circuits")
        .value("--depth", depth, "N", "layers of the circuits")
        .value("--min-time", min_time, "SECONDS", "each time is the best of runs lasting this long in total")
        .parse(argc, argv);
    std::printf("threads %d, depth %zu\n", omp_get_max_threads(), depth);
    std::printf("%6s %6s %7s %11s %11s %12s %12s %9s %10s\n", "qubits", "gates", "fused", "unfused[s]",
                "fused[s]", "transpile[s]", "tr+fuse[s]", "speedup", "transp/run");
    std::mt19937_64 rng(2026);
    for (std::size_t n : qubits) {
        const QProg program = random_circuit(n, depth, rng);
        const QCircuit circuit = program.to_circuit();
        const std::size_t gates = circuit.expanded_gates(false).size();
        const std::size_t fused_gates = transpile_and_fuse(program).nodes().size();

        std::vector<std::complex<double>> zero(std::size_t(1) << n);
        zero[0] = 1.0;
        const double unfused = best_seconds([&] {
            CPUQVM<double> qvm;
            qvm.init_state(zero);
            qvm.process_circuit(circuit);
        });
        const double fused = best_seconds([&] {
            CPUQVM<double> qvm;
            qvm.run(program, 1, NoiseModel());
        });
        const double transpile = best_seconds([&] { Transpiler().transpile(program, {}, {}, 2, {}); });
        const double transpile_fuse = best_seconds([&] { transpile_and_fuse(program); });
        std::printf("%6zu %6zu %7zu %11.4f %11.4f %12.5f %12.5f %9.2f %9.1f%%\n", n, gates, fused_gates,
                    unfused, fused, transpile, transpile_fuse, unfused / fused, 100.0 * transpile / fused);
        std::fflush(stdout);
    }
    return 0;
}
