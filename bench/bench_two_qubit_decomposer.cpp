// Times TwoQubitBasisDecomposer::decompose on Haar-random 4x4 unitaries and,
// side by side in the same run, the Weyl decomposition alone; prints
// microseconds per call and their ratio.
//
//   bench_two_qubit_decomposer [--count 10000] [--repeats 3]
//
// Each figure is the best of --repeats passes over the same inputs.
#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "BenchSupport.h"
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.h"
#include "Transpiler/Decomposition/TwoQubitWeylDecomposition.h"

namespace {

// QR of a complex Gaussian matrix, columns rephased by the diagonal of R.
Eigen::Matrix4cd haar_unitary(std::mt19937_64& rng) {
    // The Gaussian entries and the QR make q unitary. Multiplying each column by the unit phase of
    // R's diagonal keeps it unitary and takes away the phase choice of the QR.
    std::normal_distribution<double> g;
    Eigen::Matrix4cd a;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) a(i, j) = {g(rng), g(rng)};
    Eigen::HouseholderQR<Eigen::Matrix4cd> qr(a);
    Eigen::Matrix4cd q = qr.householderQ();
    for (int j = 0; j < 4; ++j) {
        const std::complex<double> d = qr.matrixQR()(j, j);
        q.col(j) *= d / std::abs(d);
    }
    return q;
}

// Each pass times the whole input list, and the best pass is divided by the count: 0.05 s over
// 10000 inputs gives 5 us per call. sink adds up the calls' results and is tested afterwards so
// the results are used.
double best_us_per_call(const std::vector<Eigen::MatrixXcd>& inputs, int repeats,
                        const std::function<std::size_t(const Eigen::MatrixXcd&)>& call) {
    double best = 1e300;
    std::size_t sink = 0;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& u : inputs) sink += call(u);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    if (sink == 0) std::printf("(no output)\n");
    return best * 1e6 / double(inputs.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 10000;
    int repeats = 3;
    bench::Options(
        "TwoQubitBasisDecomposer::decompose on Haar-random 4x4 unitaries and the\n"
        "Weyl decomposition alone, in microseconds per call, and their ratio.")
        .value("--count", count, "N", "unitaries decomposed in each pass")
        .value("--repeats", repeats, "N", "passes over the same unitaries; each figure is the best")
        .parse(argc, argv);
    // The fixed seed gives the same inputs in every run, and both figures time the same list.
    std::mt19937_64 rng(2024);
    std::vector<Eigen::MatrixXcd> inputs;
    for (std::size_t k = 0; k < count; ++k) inputs.push_back(haar_unitary(rng));

    // The decomposer is obtained before either timing, so getting it is not part of the synthesis
    // figure.
    const auto& decomposer = Tavro3::shared_basis_decomposer();
    const double weyl = best_us_per_call(inputs, repeats, [](const Eigen::MatrixXcd& u) {
        // Returns 1 or 0 from the result's field a, so the timed call has a result that sink uses.
        return std::size_t(Tavro3::TwoQubitWeylDecomposition(u).a >= 0);
    });
    const double synthesis = best_us_per_call(inputs, repeats, [&](const Eigen::MatrixXcd& u) {
        // The count of nodes in the circuit built on qubits 0 and 1 feeds sink.
        return decomposer.decompose(u, {0, 1}).nodes().size();
    });
    std::printf("%zu Haar-random 4x4 unitaries, best of %d passes\n", count, repeats);
    std::printf("  Weyl decomposition alone        %8.2f us/call\n", weyl);
    // The ratio is per call, so 12 us against 4 us prints 3.00x.
    std::printf("  TwoQubitBasisDecomposer::decompose %6.2f us/call  (%.2fx the Weyl step)\n", synthesis,
                synthesis / weyl);
    return 0;
}
