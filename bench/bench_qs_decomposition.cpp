// Shannon decomposition benchmark: times QSDecomposition::decompose of
// Haar-random unitaries on 3 to 7 qubits in both modes (qsd, csd), with one
// OpenMP thread and with the OpenMP maximum, side by side with their ratio.
//
//   bench_qs_decomposition [--min-time 0.2]
//
// Each figure is the best of repeated runs lasting at least --min-time seconds
// in total (at least one run).
#include <omp.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>

#include "BenchSupport.h"
#include "Transpiler/Decomposition/QSDecomposition.h"

namespace {

using Eigen::MatrixXcd;
using cd = std::complex<double>;

double min_time = 0.2;

double best_seconds(const std::function<void()>& run) { return bench::best_seconds(run, min_time, 1); }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--min-time") == 0) min_time = std::atof(argv[i + 1]);
    std::mt19937_64 rng(2024);
    const int all = omp_get_max_threads();
    std::printf("%-6s %2s  %15s  %15s  %8s  %8s\n", "mode", "n", "1 thread", "all threads", "all/1",
                "gates");
    std::printf("(all threads = %d)\n", all);
    for (int mode : {int(Tavro3::QSD), int(Tavro3::CSD)})
        for (int n = 3; n <= 7; ++n) {
            const MatrixXcd u = bench::haar_unitary(Eigen::Index(1) << n, rng);
            Tavro3::QubitVector q(n);
            std::iota(q.begin(), q.end(), 0);
            std::size_t gates = 0;
            auto work = [&] {
                Tavro3::QSDecomposition qsd;
                gates = qsd.decompose(u, q, mode, true).expanded_gates().size();
            };
            omp_set_num_threads(1);
            const double one = best_seconds(work);
            omp_set_num_threads(all);
            const double many = best_seconds(work);
            std::printf("%-6s %2d  %12.3f ms  %12.3f ms  %8.2f  %8zu\n", mode == Tavro3::QSD ? "qsd" : "csd",
                        n, one * 1e3, many * 1e3, many / one, gates);
        }
    return 0;
}
