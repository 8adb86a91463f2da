// Pauli pass benchmark: operators of a chosen number of X masks with a chosen
// number of terms each (random Z masks and coefficients, fixed seed), on a
// random state of each qubit count. For each size it prints one line per
// repeat and measure, so that a driver can run several builds of this file in
// turn and compare medians (bench/pauli_side_by_side.py does):
//
//   <measure> <qubits> <masks> <terms> <seconds>
//
// measures: `expectation` (pauli_operator_expectation on the process's thread
// count), `apply` (apply_pauli_operator, out = H psi) and `gradient` (one
// get_gradients_and_expectation request of a one-layer ansatz of RY and RZ on
// every qubit and a CNOT ladder, whose cost is mostly the pass over H psi).
//
//   bench_pauli_groups [--qubits 16,20] [--masks 8] [--terms 125] [--repeats 3]
//                      [--measures expectation,apply,gradient]
//
// Only the library's public interface is used, so the file builds unchanged
// against older trees for side-by-side runs.
#include <omp.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Hamiltonian/PauliOperator.h"
#include "Variational/PauliApply.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"

using namespace Tavro3;

namespace {

// `masks` distinct non-zero X masks on n qubits, each with `terms` distinct
// random Z masks: a qubit in both masks carries Y, in the X mask only X, in
// the Z mask only Z. Coefficients are real, uniform in [-1, 1).
PauliOperator few_mask_operator(std::size_t n, std::size_t masks, std::size_t terms,
                                std::mt19937_64& rng) {
    const std::uint64_t all = n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    std::uniform_real_distribution<double> coef(-1.0, 1.0);
    std::set<std::uint64_t> xs;
    while (xs.size() < masks) {
        const std::uint64_t x = rng() & all;
        if (x != 0) xs.insert(x);
    }
    PauliOperator op;
    for (std::uint64_t x : xs) {
        std::set<std::uint64_t> zs;
        while (zs.size() < terms) zs.insert(rng() & all);
        for (std::uint64_t z : zs) {
            PauliTerm::Letters letters;
            for (std::size_t q = 0; q < n; ++q) {
                const bool in_x = (x >> q) & 1u, in_z = (z >> q) & 1u;
                if (in_x || in_z)
                    letters[q] = in_x && in_z ? PauliLetter::Y
                                 : in_x       ? PauliLetter::X
                                              : PauliLetter::Z;
            }
            op.add_term(PauliTerm(std::move(letters), {coef(rng), 0.0}));
        }
    }
    return op;
}

std::vector<std::complex<double>> random_state(std::size_t n, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    std::vector<std::complex<double>> psi(std::size_t{1} << n);
    double norm = 0.0;
    for (auto& a : psi) {
        a = {normal(rng), normal(rng)};
        norm += std::norm(a);
    }
    for (auto& a : psi) a /= std::sqrt(norm);
    return psi;
}

double seconds(const std::function<void()>& run) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> qubits = {16, 20};
    std::size_t masks = 8, terms = 125, repeats = 3;
    std::string measures = "expectation,apply,gradient";
    bench::Options(
        "Pauli pass benchmark: an operator of MASKS X masks with TERMS terms each;\n"
        "one line per repeat and measure, for side-by-side runs of several builds.")
        .value("--qubits", qubits, "N,N,...", "qubits of the states")
        .value("--masks", masks, "N", "distinct X masks")
        .value("--terms", terms, "N", "terms per X mask")
        .value("--repeats", repeats, "N", "timed runs of each measure and size")
        .value("--measures", measures, "LIST", "expectation, apply and/or gradient")
        .parse(argc, argv);
    const bool want_expectation = measures.find("expectation") != std::string::npos;
    const bool want_apply = measures.find("apply") != std::string::npos;
    const bool want_gradient = measures.find("gradient") != std::string::npos;
    const std::size_t threads = std::size_t(omp_get_max_threads());
    double sink = 0.0;
    for (std::size_t n : qubits) {
        std::mt19937_64 rng(1234 + n);
        const PauliOperator op = few_mask_operator(n, masks, terms, rng);
        const std::vector<std::complex<double>> psi = random_state(n, rng);
        std::vector<std::complex<double>> out;
        VariationalQuantumCircuit vqc;
        vqc.set_Param({1, 2, n});
        for (Qubit q = 0; q < n; ++q) vqc << RY(q, vqc.Param(std::vector<std::size_t>{0, 0, q}));
        for (Qubit q = 0; q < n; ++q) vqc << RZ(q, vqc.Param(std::vector<std::size_t>{0, 1, q}));
        for (Qubit q = 0; q + 1 < n; ++q) vqc << CNOT(q, q + 1);
        std::vector<double> values(vqc.mutable_parameter_total());
        std::uniform_real_distribution<double> angle(-3.14, 3.14);
        for (double& v : values) v = angle(rng);

        const auto report = [&](const char* measure, double s) {
            std::printf("%s %zu %zu %zu %.6f\n", measure, n, masks, terms, s);
            std::fflush(stdout);
        };
        for (std::size_t r = 0; r < repeats; ++r) {
            if (want_expectation)
                report("expectation",
                       seconds([&] { sink += pauli_operator_expectation(psi, op, threads); }));
            if (want_apply)
                report("apply", seconds([&] {
                           out.clear();
                           apply_pauli_operator(psi, op, out);
                           sink += out[1].real();
                       }));
            if (want_gradient)
                report("gradient", seconds([&] {
                           sink += vqc.get_gradients_and_expectation(values.data(), op)
                                       .expectation_val();
                       }));
        }
    }
    if (sink == 12345.678) std::printf(" ");
    return 0;
}
