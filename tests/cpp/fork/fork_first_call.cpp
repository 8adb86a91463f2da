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
//   fork_first_call allocations <kind> <limit seconds>
//       starts the first call on a thread and forks at each of that
//       thread's allocations (the thread waits there until the fork is
//       made, or a second at most), so that every fork meets the call at a
//       known step however the threads are scheduled; prints one line per
//       child as above, then "handed" or "not handed": whether the first
//       call's work ran on another thread than the one that made it
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/TeamDispatch.h"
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

// Whether the last team call's work ran on the thread that made the call.
thread_local bool t_team_caller = false;
std::atomic<bool> g_work_handed{false};

// An expectation handed to a team thread (with two OpenMP threads or more
// on two CPUs), as every call of the Python module is: the first one makes
// the dispatcher of the team threads.
void team() {
    t_team_caller = true;
    Tavro3::threading::run_on_team_thread([] {
        if (!t_team_caller) g_work_handed.store(true);
        expectation();
    });
    t_team_caller = false;
}

const std::map<std::string, std::function<void()>> kCalls = {
    {"expectation", expectation}, {"gradient", gradient}, {"noisy", noisy},
    {"decompositions", decompositions}, {"transpilation", transpilation}, {"team", team}};

// Mode "allocations": the first call's thread stops at each of its
// allocations until the main thread has forked there, a second at most: a
// fork made while that thread holds one of the library's process-wide locks
// waits for it (the fork handlers take them all), and is made once the
// thread goes on.
thread_local bool t_stops_at_allocations = false;
std::atomic<unsigned> g_waiting_at{0};  // the stopped allocation's number, 0: none
std::atomic<unsigned> g_forked_at{0};   // the last number the main thread forked at

void stop_for_a_fork() {
    if (!t_stops_at_allocations) return;
    static unsigned count = 0;  // of the one stopping thread
    const unsigned at = ++count;
    g_waiting_at.store(at);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (g_forked_at.load() != at && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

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
    std::fputs("usage: fork_first_call time <kind> | fork <kind> <limit s> <delay us>... | "
               "allocations <kind> <limit s>\n",
               stderr);
    return 64;
}

// Forks a child that makes `call` and ends, or ends by SIGALRM after `limit`
// seconds; -1 when the fork failed.
pid_t fork_a_call(const std::function<void()>& call, unsigned limit) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(limit);  // a child that waits for ever ends with SIGALRM
        call();
        std::_Exit(0);
    }
    if (child < 0) std::perror("fork");
    return child;
}

// Waits for each child and prints how it ended; false when one was lost.
bool report_children(const std::vector<pid_t>& children) {
    for (pid_t child : children) {
        int status = 0;
        if (waitpid(child, &status, 0) != child) {
            std::perror("waitpid");
            return false;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            std::puts("ok");
        } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
            std::puts("hung");
        } else {
            std::printf("failed %d\n", status);
        }
    }
    return true;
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
    if (mode == "allocations" && argc == 4) {
        const unsigned limit = unsigned(std::atoi(argv[3]));
        std::fflush(nullptr);
        std::atomic<bool> done{false};
        std::vector<pid_t> children;
        children.reserve(4096);
        std::thread first([&] {
            t_stops_at_allocations = true;
            call();
            t_stops_at_allocations = false;
            done.store(true);
        });
        for (unsigned forked = 0; !done.load();) {
            const unsigned at = g_waiting_at.load();
            if (at == 0 || at == forked || children.size() == children.capacity()) {
                std::this_thread::yield();
                continue;
            }
            const pid_t child = fork_a_call(call, limit);
            if (child < 0) return 70;
            children.push_back(child);
            forked = at;
            g_forked_at.store(at);
        }
        first.join();
        if (!report_children(children)) return 70;
        std::puts(g_work_handed.load() ? "handed" : "not handed");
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
        const pid_t child = fork_a_call(call, limit);
        if (child < 0) return 70;
        children.push_back(child);
    }
    if (!report_children(children)) return 70;
    first.join();
    return 0;
}

// Every allocation of the program and of the library goes through these, so
// that the first call's thread can stop at each of its own. The forms that
// a runtime may define on its own (a sanitizer's) are replaced together;
// the aligned ones are left as they are, in pairs.
void* operator new(std::size_t size) {
    stop_for_a_fork();
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    stop_for_a_fork();
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& n) noexcept { return operator new(size, n); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
