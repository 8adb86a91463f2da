// Kernel benchmark: times each kernel class on states of 20 to 26 qubits, at low
// and high target positions, with one thread and with all threads, and prints
// each time as a ratio to a plain copy of the same state vector with the same
// thread count.
//
//   bench_kernels [--qubits 20,22,24,26] [--min-time 0.2]
//
// Each figure is the best of repeated runs lasting at least --min-time seconds
// in total (at least one run).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/DenseAvxKernels.h"

using cd = std::complex<double>;
using State = Tavro3::QStateCPU<double>;
using Qubits = std::vector<std::size_t>;
using Tavro3::GateType;

namespace {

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

std::vector<cd> matrix_of(std::size_t k, unsigned seed) {
    // Any dense matrix serves: the kernels' cost does not depend on its values.
    const std::size_t d = std::size_t(1) << k;
    std::vector<cd> m(d * d);
    for (std::size_t i = 0; i < m.size(); ++i)
        m[i] = cd(std::sin(double(i + seed)), std::cos(double(3 * i + seed))) / double(d);
    return m;
}

Qubits targets_at(std::size_t n, std::size_t k, bool high) {
    Qubits t(k);
    for (std::size_t i = 0; i < k; ++i) t[i] = high ? n - k + i : i;
    return t;
}

struct Kernel {
    const char* name;
    std::size_t k;
    std::function<void(State&, Qubits)> run;
};

std::vector<Kernel> kernels() {
    std::vector<Kernel> list = {
        {"1q H (specialised)", 1,
         [](State& s, Qubits t) {
             std::vector<cd> m;
             s.apply_single_gate(t[0], m, false, GateType::H);
         }},
        {"1q RZ (specialised)", 1,
         [](State& s, Qubits t) {
             std::vector<cd> m = {cd(0.8, -0.6), 0, 0, cd(0.8, 0.6)};
             s.apply_single_gate(t[0], m, false, GateType::RZ);
         }},
        {"1q U3 (2x2 matrix)", 1,
         [](State& s, Qubits t) {
             auto m = matrix_of(1, 1);
             s.apply_single_gate(t[0], m, false, GateType::U3);
         }},
        {"2q CNOT (specialised)", 2,
         [](State& s, Qubits t) {
             std::vector<cd> m;
             s.apply_double_gate(t[0], t[1], m, false, GateType::CNOT);
         }},
        {"2q CU (specialised)", 2,
         [](State& s, Qubits t) {
             auto m = matrix_of(2, 2);
             s.apply_double_gate(t[0], t[1], m, false, GateType::CU);
         }},
        {"2q ORACLE (4x4 matrix)", 2,
         [](State& s, Qubits t) {
             auto m = matrix_of(2, 3);
             s.apply_double_gate(t[0], t[1], m, false, GateType::ORACLE);
         }},
    };
    for (std::size_t k = 3; k <= 5; ++k) {
        static const char* avx_names[] = {"", "", "", "dense 3q AVX", "dense 4q AVX",
                                          "dense 5q AVX"};
        static const char* scalar_names[] = {"", "", "", "dense 3q scalar", "dense 4q scalar",
                                             "dense 5q scalar"};
        if (Tavro3::cpu_has_avx2_fma())
            list.push_back({avx_names[k], k, [k](State& s, Qubits t) {
                                auto m = matrix_of(k, 4);
                                const std::size_t n = s.get_qubit_num();
                                if (k == 3) Tavro3::apply_dense_gate_avx<3>(s.get_state(), t, m, n);
                                if (k == 4) Tavro3::apply_dense_gate_avx<4>(s.get_state(), t, m, n);
                                if (k == 5) Tavro3::apply_dense_gate_avx<5>(s.get_state(), t, m, n);
                            }});
        list.push_back({scalar_names[k], k, [k](State& s, Qubits t) {
                            auto m = matrix_of(k, 5);
                            Qubits none;
                            if (k == 3) s.apply_three_qubit_gate(t, m, false, none);
                            if (k == 4) s.apply_four_qubit_gate(t, m, false, none);
                            if (k == 5) s.apply_five_qubit_gate(t, m, false, none);
                        }});
    }
    return list;
}

double copy_seconds(const std::vector<cd>& from, std::vector<cd>& to) {
    return best_seconds([&] {
        const std::int64_t count = std::int64_t(from.size());
        const cd* src = from.data();
        cd* dst = to.data();
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < count; ++i) dst[i] = src[i];
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {20, 22, 24, 26};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--qubits") && i + 1 < argc) {
            sizes.clear();
            for (char* p = std::strtok(argv[++i], ","); p; p = std::strtok(nullptr, ","))
                sizes.push_back(std::strtoul(p, nullptr, 10));
        } else if (!std::strcmp(argv[i], "--min-time") && i + 1 < argc) {
            min_time = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--qubits 20,22,24,26] [--min-time 0.2]\n", argv[0]);
            return 2;
        }
    }
    const int all_threads = omp_get_max_threads();
    std::printf("AVX2/FMA: %s, threads available: %d\n",
                Tavro3::cpu_has_avx2_fma() ? "yes" : "no", all_threads);
    std::printf("%6s %7s  %-24s %-5s %11s %8s\n", "qubits", "threads", "kernel", "pos",
                "time [ms]", "x copy");

    const auto list = kernels();
    for (std::size_t n : sizes) {
        State state;
        state.init_state(n, {});
        std::vector<cd>& amps = state.get_state();
        const double a = 1.0 / std::sqrt(double(amps.size()));
        std::fill(amps.begin(), amps.end(), cd(a, 0));
        std::vector<cd> scratch(amps.size());
        for (int threads : {1, all_threads}) {
            omp_set_num_threads(threads);
            const double copy = copy_seconds(amps, scratch);
            std::printf("%6zu %7d  %-24s %-5s %11.3f %8.2f\n", n, threads, "copy", "-",
                        copy * 1e3, 1.0);
            for (const Kernel& k : list) {
                for (bool high : {false, true}) {
                    const Qubits t = targets_at(n, k.k, high);
                    const double s = best_seconds([&] { k.run(state, t); });
                    std::printf("%6zu %7d  %-24s %-5s %11.3f %8.2f\n", n, threads, k.name,
                                high ? "high" : "low", s * 1e3, s / copy);
                    std::fflush(stdout);
                }
            }
            if (threads == all_threads) break;
        }
    }
    return 0;
}
