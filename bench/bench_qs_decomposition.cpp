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

#include "Transpiler/Decomposition/QSDecomposition.h"

namespace {

using Eigen::MatrixXcd;
using cd = std::complex<double>;

double min_time = 0.2;

double best_seconds(const std::function<void()>& run) {
    double best = 1e300, total = 0;
    int runs = 0;
    while (runs < 1 || (total < min_time && runs < 50)) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
        total += s;
        ++runs;
    }
    return best;
}

MatrixXcd haar_unitary(Eigen::Index dim, std::mt19937_64& rng) {
    std::normal_distribution<double> g;
    MatrixXcd a(dim, dim);
    for (Eigen::Index j = 0; j < dim; ++j)
        for (Eigen::Index i = 0; i < dim; ++i) a(i, j) = cd(g(rng), g(rng));
    Eigen::HouseholderQR<MatrixXcd> qr(a);
    MatrixXcd q = qr.householderQ();
    for (Eigen::Index j = 0; j < dim; ++j) {
        const cd d = qr.matrixQR()(j, j);
        q.col(j) *= d / std::abs(d);
    }
    return q;
}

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
            const MatrixXcd u = haar_unitary(Eigen::Index(1) << n, rng);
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
