// Gradient benchmark: layered hardware-efficient ansatze (a layer is RY and RZ
// on every qubit followed by a CNOT ladder) under H = sum Z_q Z_q+1 + sum X_q.
// For each qubit count and layer count it prints the time of one
// get_gradients_and_expectation request, the time of one forward simulation of
// the same circuit (CPUQVM::run) and their ratio; the time of one forward
// expectation (binding the parameters, then the expectation of H on the CPU)
// and its ratio to the gate passes it needs: the number of gates times one
// memcpy of the state, every thread copying its own slice. At the end, the peak
// resident memory of the process divided by the size of one state vector of
// the largest qubit count (in total, and above the memory held at start).
//
//   bench_gradients [--qubits 16,20] [--layers 1,2,4,8,16,32] [--min-time 0.5]
//   bench_gradients --threads [--busy 4] [--qubits 6,10,14,18,22] [--layers 4]
//
// Each time is the best of repeated runs lasting at least --min-time seconds
// in total (at least two runs).
//
// With --threads it times the gradient request instead with the default thread
// count (the OpenMP maximum the process started with), with one thread and with
// each count from 1 to that maximum, and prints the default's time as ratios to
// the one-thread and to the best time. With --busy K every size is measured
// twice, side by side: on the machine as it is, and while K child processes
// spin on a core each (started before and ended after that size's timings).
#include <omp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <complex>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Variational/Expectation.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"

using namespace Tavro3;

namespace {

double min_time = 0.5;

double best_seconds(const std::function<void()>& run) { return bench::best_seconds(run, min_time, 2); }

// A size line of /proc/self/status ("VmHWM:" peak, "VmRSS:" current) in bytes, 0 if unknown.
double status_bytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) * 1024.0;
    return 0;
}

void build_ansatz(VariationalQuantumCircuit& vqc, std::size_t n, std::size_t layers) {
    vqc.set_Param({layers, 2, n});
    for (std::size_t l = 0; l < layers; ++l) {
        for (Qubit q = 0; q < n; ++q) vqc << RY(q, vqc.Param(std::vector<std::size_t>{l, 0, q}));
        for (Qubit q = 0; q < n; ++q) vqc << RZ(q, vqc.Param(std::vector<std::size_t>{l, 1, q}));
        for (Qubit q = 0; q + 1 < n; ++q) vqc << CNOT(q, q + 1);
    }
}

// One memcpy of a state of n qubits, each thread copying its own slice of
// vectors it first touched itself.
double copy_seconds(std::size_t n) {
    const std::size_t count = std::size_t(1) << n;
    std::vector<std::complex<double>> from(count), to(count);
#pragma omp parallel for schedule(static)
    for (std::size_t j = 0; j < count; ++j) from[j] = to[j] = 0.5;
    return best_seconds([&] {
#pragma omp parallel
        {
            const std::size_t t = std::size_t(omp_get_thread_num());
            const std::size_t nt = std::size_t(omp_get_num_threads());
            const std::size_t begin = count * t / nt, end = count * (t + 1) / nt;
            std::memcpy(to.data() + begin, from.data() + begin,
                        (end - begin) * sizeof(std::complex<double>));
        }
    });
}

PauliOperator hamiltonian(std::size_t n) {
    PauliOperator op;
    for (Qubit q = 0; q + 1 < n; ++q)
        op.add_term(PauliTerm({{q, PauliLetter::Z}, {q + 1, PauliLetter::Z}}, {1.0, 0.0}));
    for (Qubit q = 0; q < n; ++q) op.add_term(PauliTerm({{q, PauliLetter::X}}, {0.5, 0.0}));
    return op;
}

// K child processes that spin until stop() ends them.
class BusyProcesses {
public:
    explicit BusyProcesses(std::size_t k) {
        for (std::size_t i = 0; i < k; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
                volatile std::uint64_t spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~BusyProcesses() {
        for (pid_t pid : children_) kill(pid, SIGKILL);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    std::vector<pid_t> children_;
};

struct ThreadTimes {
    double by_default = 0, one = 0, best = 0;
    int best_threads = 1;
};

// The gradient request timed with the default thread count, one thread and
// the counts from 2 up to the default, in rounds: each round runs every count
// once, so that a change of the machine's load falls on all of them alike, and
// each count keeps its best time. In the first round the counts are tried in
// increasing order, and those from the first one that is more than twice as
// slow as the best so far are dropped: on a loaded machine larger teams only
// get slower, and one run of them can take minutes.
ThreadTimes time_thread_counts(const std::function<void()>& request, int default_threads) {
    const auto timed = [&](int threads) {
        omp_set_num_threads(threads);
        const auto t0 = std::chrono::steady_clock::now();
        request();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    timed(default_threads);  // warm-up
    // Entry 0 is the default, entry t the count t.
    std::vector<double> best(default_threads + 1, 1e300);
    std::vector<int> kept = {0};
    double total = 0, fastest = 1e300;
    for (int threads = 1; threads <= default_threads; ++threads) {
        const double s = timed(threads);
        total += s;
        best[threads] = s;
        if (threads > 1 && s > 2 * fastest) break;
        fastest = std::min(fastest, s);
        kept.push_back(threads);
    }
    best[0] = timed(default_threads);
    total += best[0];
    for (int round = 1; round < 50 && (round < 3 || total < min_time * kept.size()); ++round)
        for (int k : kept) {
            const double s = timed(k == 0 ? default_threads : k);
            total += s;
            best[k] = std::min(best[k], s);
        }
    omp_set_num_threads(default_threads);
    ThreadTimes t;
    t.by_default = best[0];
    t.one = best[1];
    t.best = best[0];
    t.best_threads = default_threads;
    for (int k = 1; k <= default_threads; ++k)
        if (best[k] < t.best) t.best = best[k], t.best_threads = k;
    return t;
}

void print_thread_row(const char* load, std::size_t n, std::size_t params, const ThreadTimes& t) {
    std::printf("%-7s %6zu %6zu %11.5f %11.5f %11.5f %4d %10.2f %10.2f\n", load, n, params,
                t.by_default, t.one, t.best, t.best_threads, t.by_default / t.one,
                t.by_default / t.best);
    std::fflush(stdout);
}

// The table of --threads: per size, idle and (with busy > 0) under load.
void thread_table(const std::vector<std::size_t>& qubits, std::size_t layers, std::size_t busy) {
    const int default_threads = omp_get_max_threads();
    std::printf("default threads %d, busy processes %zu, %zu layers\n", default_threads, busy,
                layers);
    std::printf("%-7s %6s %6s %11s %11s %11s %4s %10s %10s\n", "load", "qubits", "params",
                "default[s]", "1 thread[s]", "best[s]", "at", "def/1thr", "def/best");
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> angle(-3.14, 3.14);
    double sink = 0;
    for (std::size_t n : qubits) {
        const PauliOperator op = hamiltonian(n);
        VariationalQuantumCircuit vqc;
        build_ansatz(vqc, n, layers);
        std::vector<double> values(vqc.mutable_parameter_total());
        for (double& v : values) v = angle(rng);
        const auto request = [&] {
            sink += vqc.get_gradients_and_expectation(values.data(), op).expectation_val();
        };
        print_thread_row("idle", n, values.size(), time_thread_counts(request, default_threads));
        if (busy > 0) {
            BusyProcesses load(busy);
            char label[16];
            std::snprintf(label, sizeof label, "busy %zu", busy);
            print_thread_row(label, n, values.size(), time_thread_counts(request, default_threads));
        }
    }
    if (sink == 12345.678) std::printf(" ");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> qubits = {16, 20};
    std::vector<std::size_t> layer_counts;  // empty: the defaults below
    bool threads_table = false;
    std::size_t busy = 0;
    bench::Options(
        "Gradient benchmark: layered hardware-efficient ansatze; one gradient request,\n"
        "one forward simulation and one forward expectation, their ratios, and the\n"
        "peak resident memory. With --threads, the gradient request with the default\n"
        "thread count against one thread and each count up to the default.")
        .value("--qubits", qubits, "N,N,...", "qubits of the ansatze")
        .value("--layers", layer_counts, "N,N,...",
               "layer counts (default 1,2,4,8,16,32; with --threads the first count, default 4)")
        .value("--min-time", min_time, "SECONDS", "each time is the best of runs lasting this long in total")
        .flag("--threads", threads_table, "time the thread counts instead")
        .value("--busy", busy, "K", "with --threads, also measure while K processes spin on a core each")
        .parse(argc, argv);
    const bool layers_given = !layer_counts.empty();
    if (!layers_given) layer_counts = {1, 2, 4, 8, 16, 32};
    if (threads_table) {
        thread_table(qubits, layers_given ? layer_counts.front() : 4, busy);
        return 0;
    }
    const double baseline = status_bytes("VmRSS:");
    std::printf("threads %d\n", omp_get_max_threads());
    std::printf("%6s %6s %8s %12s %12s %8s %12s %10s\n", "qubits", "layers", "params",
                "forward[s]", "gradient[s]", "ratio", "expval[s]", "x passes");
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> angle(-3.14, 3.14);
    for (std::size_t n : qubits) {
        const PauliOperator op = hamiltonian(n);
        const double copy = copy_seconds(n);
        for (std::size_t layers : layer_counts) {
            VariationalQuantumCircuit vqc;
            build_ansatz(vqc, n, layers);
            std::vector<double> values(vqc.mutable_parameter_total());
            for (double& v : values) v = angle(rng);

            OrmelResultOld batch = vqc(values.data(), vqc.get_Param_dims());
            const QProg program(batch.circuits().at(0));
            const double forward = best_seconds([&] {
                CPUQVM<double> qvm;
                qvm.run(program, 1, NoiseModel());
            });
            double sink = 0;
            const double gradient = best_seconds(
                [&] { sink += vqc.get_gradients_and_expectation(values.data(), op).expectation_val(); });
            const std::size_t threads = std::size_t(omp_get_max_threads());
            const double expval = best_seconds([&] {
                OrmelResultOld bound = vqc(values.data(), vqc.get_Param_dims());
                sink += bound.expval_pauli_operator(op, 1, NoiseModel(), threads, "CPU").at(0);
            });
            const double passes = double(batch.circuits().at(0).expanded_gates().size()) * copy;
            std::printf("%6zu %6zu %8zu %12.5f %12.5f %8.2f %12.5f %10.2f\n", n, layers,
                        values.size(), forward, gradient, gradient / forward, expval,
                        expval / passes);
            std::fflush(stdout);
            if (sink == 12345.678) std::printf(" ");
        }
    }
    const std::size_t largest = *std::max_element(qubits.begin(), qubits.end());
    const double state_bytes = 16.0 * double(std::size_t(1) << largest);
    const double peak = status_bytes("VmHWM:");
    std::printf("peak RSS %.1f MiB = %.2f state vectors of %zu qubits (%.2f above the %.1f MiB "
                "at start)\n",
                peak / (1024.0 * 1024.0), peak / state_bytes, largest,
                (peak - baseline) / state_bytes, baseline / (1024.0 * 1024.0));
    return 0;
}
