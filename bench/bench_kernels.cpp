// Kernel benchmark: times each one- and two-qubit kernel (and the dense 3- to
// 5-qubit kernels) at low and high target positions, with one thread and with
// all threads, and prints each time as a ratio to a copy of the same state
// vector as fast as memcpy: every thread copies its own slice with memcpy.
//
// Each kernel runs twice in the same process, side by side: once in its
// reference form (the scalar general kernels, the forms the fast ones
// replace) and once in the form the simulator uses.
//
//   bench_kernels [--qubits 20,24] [--min-time 0.2] [--only TEXT] [--one-thread]
//
// --only keeps the kernels whose name contains TEXT (e.g. "dense");
// --one-thread skips the runs with all threads.
//
// Each figure is the best of repeated runs lasting at least --min-time seconds
// in total (at least two runs).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/DenseAvxKernels.h"
#include "Core/QuantumMachine/CPUQVM/Kernels/KernelChoice.h"

using cd = std::complex<double>;
using State = Tavro3::QStateCPU<double>;
using Qubits = std::vector<std::size_t>;
using Tavro3::GateType;

namespace {

double min_time = 0.2;

double best_seconds(const std::function<void()>& run) { return bench::best_seconds(run, min_time, 2); }

// A unitary d x d matrix (Gram-Schmidt on fixed rows), row-major: repeated
// application keeps the state's norm, so no run slows down on tiny numbers.
std::vector<cd> unitary_of(std::size_t k, unsigned seed) {
    const std::size_t d = std::size_t(1) << k;
    std::vector<cd> m(d * d);
    for (std::size_t i = 0; i < m.size(); ++i)
        m[i] = cd(std::sin(double(i + seed) * 1.3), std::cos(double(3 * i + seed) * 0.7));
    for (std::size_t r = 0; r < d; ++r) {
        for (std::size_t p = 0; p < r; ++p) {
            cd dot = 0;
            for (std::size_t c = 0; c < d; ++c) dot += std::conj(m[p * d + c]) * m[r * d + c];
            for (std::size_t c = 0; c < d; ++c) m[r * d + c] -= dot * m[p * d + c];
        }
        double norm = 0;
        for (std::size_t c = 0; c < d; ++c) norm += std::norm(m[r * d + c]);
        for (std::size_t c = 0; c < d; ++c) m[r * d + c] /= std::sqrt(norm);
    }
    return m;
}

Qubits targets_at(std::size_t n, std::size_t k, bool high) {
    Qubits t(k);
    for (std::size_t i = 0; i < k; ++i) t[i] = high ? n - k + i : i;
    return t;
}

struct Kernel {
    std::string name;
    std::size_t k;
    std::function<void(State&, Qubits)> run;
};

Kernel one(const char* name, GateType type, std::vector<cd> matrix) {
    return {name, 1, [type, matrix](State& s, Qubits t) {
                std::vector<cd> m = matrix;
                s.apply_single_gate(t[0], m, false, type);
            }};
}

Kernel two(const char* name, GateType type, std::vector<cd> matrix) {
    return {name, 2, [type, matrix](State& s, Qubits t) {
                std::vector<cd> m = matrix;
                s.apply_double_gate(t[0], t[1], m, false, type);
            }};
}

std::vector<Kernel> kernels() {
    const double c = std::cos(0.3), s = std::sin(0.3);
    const cd i(0, 1);
    const cd e = std::polar(1.0, 0.3);
    std::vector<cd> cu(16, 0.0);
    cu[0] = cu[5] = 1;
    const std::vector<cd> u = unitary_of(1, 2);
    cu[10] = u[0], cu[11] = u[1], cu[14] = u[2], cu[15] = u[3];
    std::vector<cd> cp(16, 0.0), iswap(16, 0.0), sq(16, 0.0);
    cp[0] = cp[5] = cp[10] = 1, cp[15] = e;
    iswap[0] = iswap[15] = 1, iswap[6] = iswap[9] = i;
    const double h = std::sqrt(0.5);
    sq[0] = sq[15] = 1, sq[5] = sq[10] = h, sq[6] = sq[9] = h * i;
    std::vector<cd> rzz(16, 0.0);
    rzz[0] = rzz[15] = std::conj(e), rzz[5] = rzz[10] = e;

    std::vector<Kernel> list = {
        one("1q X", GateType::X, {}),
        one("1q Y", GateType::Y, {}),
        one("1q Z", GateType::Z, {}),
        one("1q H", GateType::H, {}),
        one("1q S", GateType::S, {}),
        one("1q P", GateType::P, {1, 0, 0, e}),
        one("1q RZ", GateType::RZ, {std::conj(e), 0, 0, e}),
        one("1q RX", GateType::RX, {c, -i * s, -i * s, c}),
        one("1q RY", GateType::RY, {c, -s, s, c}),
        one("1q U3 (2x2 matrix)", GateType::U3, unitary_of(1, 1)),
        one("1q 2x2 diagonal", GateType::ORACLE, {e, 0, 0, e * e}),
        one("1q 2x2 anti-diagonal", GateType::ORACLE, {0, e, e * e, 0}),
        two("2q CNOT", GateType::CNOT, {}),
        two("2q CZ", GateType::CZ, {}),
        two("2q SWAP", GateType::SWAP, {}),
        two("2q CU", GateType::CU, cu),
        two("2q CP", GateType::CP, cp),
        two("2q ISWAP", GateType::ISWAP, iswap),
        two("2q SQISWAP", GateType::SQISWAP, sq),
        two("2q RZZ (4x4 matrix)", GateType::RZZ, rzz),
        two("2q ORACLE (4x4 matrix)", GateType::ORACLE, unitary_of(2, 3)),
    };
    for (std::size_t k = 3; k <= 5; ++k) {
        list.push_back({"dense " + std::to_string(k) + "q", k, [k](State& s, Qubits t) {
                            auto m = unitary_of(k, 5);
                            const std::size_t n = s.get_qubit_num();
                            Qubits none;
                            if (!Tavro3::kernels::use_vector_kernels()) {
                                if (k == 3) s.apply_three_qubit_gate(t, m, false, none);
                                if (k == 4) s.apply_four_qubit_gate(t, m, false, none);
                                if (k == 5) s.apply_five_qubit_gate(t, m, false, none);
                                return;
                            }
                            if (k == 3) Tavro3::apply_dense_gate_avx<3>(s.get_state(), t, m, n);
                            if (k == 4) Tavro3::apply_dense_gate_avx<4>(s.get_state(), t, m, n);
                            if (k == 5) Tavro3::apply_dense_gate_avx<5>(s.get_state(), t, m, n);
                        }});
    }
    return list;
}

// Every thread copies its own slice with memcpy (and first touched the same
// slices of both vectors, see main).
double copy_seconds(const Tavro3::LargeVector<cd>& from, std::vector<cd>& to) {
    return best_seconds([&] {
        const std::size_t count = from.size();
        const cd* src = from.data();
        cd* dst = to.data();
#pragma omp parallel
        {
            const std::size_t t = std::size_t(omp_get_thread_num());
            const std::size_t nt = std::size_t(omp_get_num_threads());
            const std::size_t begin = count * t / nt, end = count * (t + 1) / nt;
            std::memcpy(dst + begin, src + begin, (end - begin) * sizeof(cd));
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {20, 24};
    std::string only;
    bool one_thread = false;
    bench::Options(
        "Kernel benchmark: each one- and two-qubit kernel (and the dense 3- to\n"
        "5-qubit kernels) at low and high target positions, in its reference form\n"
        "and in the form the simulator uses, with one thread and with all threads,\n"
        "each time also as a ratio to a memcpy of the state.")
        .value("--qubits", sizes, "N,N,...", "qubits of the state")
        .value("--min-time", min_time, "SECONDS", "each time is the best of runs lasting this long in total")
        .value("--only", only, "TEXT", "keep only the kernels whose name contains TEXT (e.g. dense)")
        .flag("--one-thread", one_thread, "skip the runs with all threads")
        .parse(argc, argv);
    const int all_threads = omp_get_max_threads();
    std::printf("AVX2/FMA: %s, threads available: %d\n",
                Tavro3::cpu_has_avx2_fma() ? "yes" : "no", all_threads);
    std::printf("x copy: time / time of a memcpy of the state (each thread its own slice)\n");
    std::printf("%6s %7s  %-24s %-5s %9s %8s %9s %8s\n", "qubits", "threads", "kernel", "pos",
                "ref [ms]", "x copy", "new [ms]", "x copy");

    const auto list = kernels();
    for (std::size_t n : sizes) {
        State state;
        state.init_state(n, {});
        auto& amps = state.get_state();
        const double a = 1.0 / std::sqrt(double(amps.size()));
        std::vector<cd> scratch(amps.size());
#pragma omp parallel for schedule(static)
        for (std::size_t j = 0; j < amps.size(); ++j) amps[j] = scratch[j] = cd(a, 0);
        for (int threads : {1, all_threads}) {
            omp_set_num_threads(threads);
            const double copy = copy_seconds(amps, scratch);
            std::printf("%6zu %7d  %-24s %-5s %9.3f %8.2f %9.3f %8.2f\n", n, threads, "memcpy",
                        "-", copy * 1e3, 1.0, copy * 1e3, 1.0);
            for (const Kernel& k : list) {
                if (k.name.find(only) == std::string::npos) continue;
                for (bool high : {false, true}) {
                    const Qubits t = targets_at(n, k.k, high);
                    double seconds[2];
                    for (int form = 0; form < 2; ++form) {
                        Tavro3::kernels::internal::set_kernel_forms(
                            form == 0 ? Tavro3::kernels::KernelForms::Reference
                                      : Tavro3::kernels::KernelForms::Fast);
                        seconds[form] = best_seconds([&] { k.run(state, t); });
                    }
                    Tavro3::kernels::internal::set_kernel_forms(Tavro3::kernels::KernelForms::Fast);
                    std::printf("%6zu %7d  %-24s %-5s %9.3f %8.2f %9.3f %8.2f\n", n, threads,
                                k.name.c_str(), high ? "high" : "low", seconds[0] * 1e3,
                                seconds[0] / copy, seconds[1] * 1e3, seconds[1] / copy);
                    std::fflush(stdout);
                }
            }
            if (threads == all_threads || one_thread) break;
        }
    }
    return 0;
}
