// Decomposition benchmark: times the cosine-sine decomposition of Haar-random
// unitaries on 3 to 7 qubits and the uniformly controlled gate of 2^k random
// one-qubit unitaries (k = 3 to 7), each with one OpenMP thread and with the
// OpenMP maximum, and prints the two times side by side with their ratio.
//
//   bench_decompositions [--min-time 0.2]
//
// Each figure is the best of repeated runs lasting at least --min-time seconds
// in total (at least one run).
#include <omp.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "Transpiler/Decomposition/CosineSineDecomposition.h"
#include "Utils/UniformlyControlledGates.h"

namespace {

using Eigen::MatrixXcd;
using cd = std::complex<double>;

double min_time = 0.2;

double best_seconds(const std::function<void()>& run) { return bench::best_seconds(run, min_time, 1); }

// Runs `work` with one thread and with all threads; prints both and the ratio.
void row(const char* label, int size, const std::function<void()>& work) {
    const int all = omp_get_max_threads();
    omp_set_num_threads(1);
    const double one = best_seconds(work);
    omp_set_num_threads(all);
    const double many = best_seconds(work);
    std::printf("%-28s %2d  %12.3f ms  %12.3f ms  %8.2f\n", label, size, one * 1e3, many * 1e3,
                many / one);
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options(
        "Decomposition benchmark: the cosine-sine decomposition of Haar-random\n"
        "unitaries on 3 to 7 qubits and uniformly controlled gates of 2^3 to 2^7\n"
        "one-qubit unitaries, with one OpenMP thread and with the OpenMP maximum.")
        .value("--min-time", min_time, "SECONDS", "each time is the best of runs lasting this long in total")
        .parse(argc, argv);
    std::mt19937_64 rng(2024);
    std::printf("%-28s %2s  %15s  %15s  %8s\n", "case", "n", "1 thread", "all threads", "all/1");
    std::printf("(all threads = %d)\n", omp_get_max_threads());
    for (int n = 3; n <= 7; ++n) {
        const MatrixXcd u = bench::haar_unitary(Eigen::Index(1) << n, rng);
        Tavro3::QubitVector q(n);
        std::iota(q.begin(), q.end(), 0);
        row("cosine-sine, whole unitary", n, [&] { Tavro3::cs_demultiplex({u}, q); });
    }
    for (int k = 3; k <= 7; ++k) {
        std::vector<MatrixXcd> ops;
        for (int j = 0; j < (1 << k); ++j) ops.push_back(bench::haar_unitary(2, rng));
        Tavro3::QubitVector controls(k);
        std::iota(controls.begin(), controls.end(), 1);
        row("uniformly controlled gate", k, [&] { Tavro3::uc_decomposition(controls, 0, ops, false); });
    }
    return 0;
}
