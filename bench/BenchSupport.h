#pragma once
// Timing and input helpers shared by the benchmarks.
#include <algorithm>
#include <chrono>
#include <complex>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>

namespace bench {

// The best of repeated runs: at least `min_runs`, then more until `min_time`
// seconds have been spent (at most 50 runs).
inline double best_seconds(const std::function<void()>& run, double min_time, int min_runs) {
    double best = 1e300, total = 0;
    int runs = 0;
    while (runs < min_runs || (total < min_time && runs < 50)) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
        total += s;
        ++runs;
    }
    return best;
}

// A comma-separated list of sizes, as the benchmarks' options take them.
inline std::vector<std::size_t> parse_list(const char* text) {
    std::vector<std::size_t> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(std::stoul(item));
    return out;
}

// A Haar-random unitary: QR of complex Gaussians with the phases of R's
// diagonal moved into Q.
inline Eigen::MatrixXcd haar_unitary(Eigen::Index dim, std::mt19937_64& rng) {
    using cd = std::complex<double>;
    std::normal_distribution<double> g;
    Eigen::MatrixXcd a(dim, dim);
    for (Eigen::Index j = 0; j < dim; ++j)
        for (Eigen::Index i = 0; i < dim; ++i) a(i, j) = cd(g(rng), g(rng));
    Eigen::HouseholderQR<Eigen::MatrixXcd> qr(a);
    Eigen::MatrixXcd q = qr.householderQ();
    for (Eigen::Index j = 0; j < dim; ++j) {
        const cd d = qr.matrixQR()(j, j);
        q.col(j) *= d / std::abs(d);
    }
    return q;
}

}  // namespace bench
