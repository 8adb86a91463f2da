// InitPass benchmark: a 20-qubit program of 200 TOFFOLI gates and 200 doubly
// controlled rotations (RX, RY, RZ, U3 in turn) on random qubits, interleaved.
// Times InitPass::run on its DAG alone, and the whole level-2 transpile of the
// program, with one OpenMP thread and with the OpenMP maximum.
//
//   bench_init_pass [--min-time 0.5]
//
// Each time is the best of repeated runs lasting at least --min-time seconds
// in total (at least two runs).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "Transpiler/InitPass.h"
#include "Transpiler/Transpiler.h"

using namespace Tavro3;

namespace {

double min_time = 0.5;

double best_seconds(const std::function<void()>& run) { return bench::best_seconds(run, min_time, 2); }

QProg wide_program(std::uint64_t n, std::size_t each) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    const GateType rotations[] = {GateType::RX, GateType::RY, GateType::RZ, GateType::U3};
    QProg p;
    QubitVector q(n);
    std::iota(q.begin(), q.end(), 0);
    for (std::size_t i = 0; i < each; ++i) {
        std::shuffle(q.begin(), q.end(), rng);
        p.append(QGate(GateType::TOFFOLI, {q[0], q[1], q[2]}, {}));
        std::shuffle(q.begin(), q.end(), rng);
        const GateType type = rotations[i % 4];
        p.append(QGate(type, {q[0]}, {angle(rng), angle(rng), angle(rng)}).control({q[1], q[2]}));
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options(
        "InitPass benchmark: a 20-qubit program of 200 TOFFOLI gates and 200 doubly\n"
        "controlled rotations; InitPass::run alone and the whole level-2 transpile,\n"
        "with one OpenMP thread and with the OpenMP maximum.")
        .value("--min-time", min_time, "SECONDS", "each time is the best of runs lasting this long in total")
        .parse(argc, argv);
    const QProg prog = wide_program(20, 200);
    const TranspilationParameter param({}, "default", "default", "default", "default", "default", "default", 2,
                                       {}, FidelityData());
    std::size_t out_gates = 0;
    const auto init_pass = [&] {
        DAGQCircuit dag;
        dag.from_qprog(prog, false);
        InitPass("default", 1).run(dag, param);
        out_gates = dag.vertices.size();
    };
    const auto transpile = [&] { Transpiler().transpile(prog, {}, {}, 2, {}); };
    const int all = omp_get_max_threads();
    std::printf("20 qubits, 200 TOFFOLI + 200 doubly controlled rotations (all threads = %d)\n", all);
    std::printf("%-24s %15s  %15s  %8s\n", "case", "1 thread", "all threads", "all/1");
    for (const auto& [label, work] : {std::pair<const char*, std::function<void()>>{"InitPass::run", init_pass},
                                     {"level-2 transpile", transpile}}) {
        omp_set_num_threads(1);
        const double one = best_seconds(work);
        omp_set_num_threads(all);
        const double many = best_seconds(work);
        std::printf("%-24s %12.3f ms  %12.3f ms  %8.2f\n", label, one * 1e3, many * 1e3, many / one);
    }
    std::printf("InitPass output: %zu gates\n", out_gates);
    return 0;
}
