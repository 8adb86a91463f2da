// A fresh process that forks while another of its threads makes the
// process's first call of one kind; each child then makes a call of that
// kind of its own. Run by test_fork_first_calls.cpp, one process per batch
// of forks, so that every fork meets whatever the library builds on a first
// call half-built.
//
//   fork_first_call time <kind>
//       prints the microseconds of the process's first call of <kind> and
//       of a second one, each on the main thread
//   fork_first_call fork <kind> <limit seconds> <delay us>...
//       starts the first call on a thread and forks once per delay, each
//       that long after the call began; prints one line per child: "ok",
//       "hung" (not done within the limit), or "failed <wait status>"
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Hamiltonian/Hamiltonian.h"
#include "Hamiltonian/PauliOperator.h"
#include "Transpiler/Decomposition/QSDecomposition.h"
#include "Transpiler/Transpiler.h"
#include "Variational/Expectation.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"
#include "support/DenseReference.h"

using namespace Tavro3;

namespace {

// Three qubits, fixed and one-angle gates of several kinds, controls among them.
QProg small_program() {
    QCircuit c;
    c.append(H(0));
    c.append(RX(1, 0.3));
    c.append(CNOT(0, 1));
    c.append(RZ(2, 0.7).control(1));
    c.append(T(2).dagger());
    c.append(RY(0, -1.1));
    c.append(CNOT(2, 0));
    return QProg(c);
}

PauliOperator small_operator() {
    return PauliOperator(std::map<std::string, std::complex<double>>{{"Z0 Z1", 1.0}, {"X2", 0.5}});
}

void expectation() {
    volatile double sink = expectation_on_cpu(small_program(), small_operator(), 0, NoiseModel(), 1);
    (void)sink;
}

void gradient() {
    VariationalQuantumCircuit vqc;
    using Idx = std::vector<std::size_t>;
    vqc.set_Param(Idx{3});
    vqc << RY(0, vqc.Param(Idx{0})) << CNOT(0, 1) << RX(1, vqc.Param(Idx{1}))
        << RZ(2, vqc.Param(Idx{2})) << CNOT(1, 2);
    const double x[] = {0.3, -0.4, 1.2};
    volatile double sink = vqc.get_gradients_and_expectation(x, Hamiltonian(small_operator()))
                               .expectation_val();
    (void)sink;
}

void noisy() {
    NoiseModel model;
    model.add_single_qubit_error(GateType::RY, QuantumError(1, {{"X", 0.2}, {"I", 0.8}}));
    model.add_single_qubit_error(GateType::H, QuantumError(1, {{"Z", 0.1}, {"I", 0.9}}));
    QProg measured = small_program();
    for (std::uint64_t q = 0; q < 3; ++q) measured.append(QMeasure(q, ClassicalBitRef(q)));
    volatile double sink = expectation_on_cpu(measured, small_operator(), 64, model, 1);
    (void)sink;
}

void decompositions() {
    const Eigen::MatrixXcd u = ref::random_unitary(8, 5);
    QSDecomposition qsd;
    qsd.decompose(u, {0, 1, 2}, QSD, true);
    QSDecomposition csd;
    csd.decompose(u, {0, 1, 2}, CSD, true);
}

void transpilation() {
    Transpiler().transpile(small_program(), {{0, 1}, {1, 2}}, {}, 2, {"RX", "RY", "RZ", "CZ"});
}

const std::map<std::string, std::function<void()>> kCalls = {
    {"expectation", expectation}, {"gradient", gradient}, {"noisy", noisy},
    {"decompositions", decompositions}, {"transpilation", transpilation}};

long long microseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Keeps the process on the first two of its CPUs: the first call's thread
// and the forking one then share them, as on a busy machine.
void keep_to_two_cpus() {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
        if (CPU_ISSET(cpu, &mask)) {
            CPU_SET(cpu, &two);
            ++kept;
        }
    sched_setaffinity(0, sizeof two, &two);
}

int usage() {
    std::fputs("usage: fork_first_call time <kind> | fork <kind> <limit s> <delay us>...\n", stderr);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || !kCalls.count(argv[2])) return usage();
    const std::function<void()>& call = kCalls.at(argv[2]);
    const std::string mode = argv[1];
    keep_to_two_cpus();

    if (mode == "time") {
        for (int i = 0; i < 2; ++i) {
            const auto start = std::chrono::steady_clock::now();
            call();
            std::printf("%lld\n", microseconds_since(start));
        }
        return 0;
    }
    if (mode != "fork" || argc < 5) return usage();
    const unsigned limit = unsigned(std::atoi(argv[3]));
    std::vector<long long> delays;
    for (int i = 4; i < argc; ++i) delays.push_back(std::atoll(argv[i]));

    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    std::thread first(call);
    std::vector<pid_t> children;
    for (long long delay : delays) {
        while (microseconds_since(start) < delay) std::this_thread::yield();
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            return 70;
        }
        if (child == 0) {
            alarm(limit);  // a child that waits for ever ends with SIGALRM
            call();
            std::_Exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        if (waitpid(child, &status, 0) != child) {
            std::perror("waitpid");
            return 70;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            std::puts("ok");
        } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
            std::puts("hung");
        } else {
            std::printf("failed %d\n", status);
        }
    }
    first.join();
    return 0;
}
