// Shannon decomposition benchmark: times QSDecomposition::decompose of
// Haar-random unitaries in both modes (qsd, csd), with one OpenMP thread and
// with the OpenMP maximum, side by side with their ratio. The expansion of the
// returned circuit into its gate list, which the count of gates needs, is timed
// on its own and is not part of either figure.
//
//   bench_qs_decomposition [--min-time 0.2] [--qubits 3,4,5,6,7] [--modes qsd,csd]
//
// Each figure is the best of repeated runs lasting at least --min-time seconds
// in total (at least one run).
#include <omp.h>

#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <string>

#include "BenchSupport.h"
#include "Transpiler/Decomposition/QSDecomposition.h"

namespace {

using Eigen::MatrixXcd;

double min_time = 0.2;

double best_seconds(const std::function<void()>& run) { return bench::best_seconds(run, min_time, 1); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {3, 4, 5, 6, 7};
    std::string modes = "qsd,csd";
    bench::Options(
        "Shannon decomposition benchmark: QSDecomposition::decompose of Haar-random\n"
        "unitaries, with one OpenMP thread and with the OpenMP maximum, and the\n"
        "expansion of the returned circuit into its gates on its own.")
        .value("--min-time", min_time, "SECONDS", "each time is the best of runs lasting this long in total")
        .value("--qubits", sizes, "N,N,...", "qubits of the unitaries")
        .value("--modes", modes, "qsd,csd", "the modes to time")
        .parse(argc, argv);
    const int all = omp_get_max_threads();
    std::printf("%-6s %2s  %15s  %15s  %8s  %12s  %8s\n", "mode", "n", "1 thread", "all threads", "all/1",
                "expansion", "gates");
    std::printf("(all threads = %d)\n", all);
    for (int mode : {int(Tavro3::QSD), int(Tavro3::CSD)}) {
        const char* name = mode == Tavro3::QSD ? "qsd" : "csd";
        if (modes.find(name) == std::string::npos) continue;
        for (std::size_t n : sizes) {
            std::mt19937_64 rng(2024 + n);
            const MatrixXcd u = bench::haar_unitary(Eigen::Index(1) << n, rng);
            Tavro3::QubitVector q(n);
            std::iota(q.begin(), q.end(), 0);
            Tavro3::QCircuit circuit;
            auto work = [&] {
                Tavro3::QSDecomposition qsd;
                circuit = qsd.decompose(u, q, mode, true);
            };
            omp_set_num_threads(1);
            const double one = best_seconds(work);
            std::size_t gates = 0;
            const double expansion = best_seconds([&] { gates = circuit.expanded_gates().size(); });
            omp_set_num_threads(all);
            const double many = best_seconds(work);
            std::printf("%-6s %2zu  %12.3f ms  %12.3f ms  %8.2f  %9.3f ms  %8zu\n", name, n, one * 1e3,
                        many * 1e3, many / one, expansion * 1e3, gates);
            std::fflush(stdout);
        }
    }
    return 0;
}
