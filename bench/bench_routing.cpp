// Routing quality and speed: SWAPs inserted, depth before and after, and the
// routing time, for QFT circuits and random circuits on a line and on a 2-D
// grid of the same size. A chain that embeds in the chip needs no SWAP.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Transpiler/Transpiler.h"
#include "Variational/VariationalGateFactories.h"

using namespace Tavro3;

namespace {

using Edges = std::vector<std::vector<int>>;

// Edges {i, i+1} only, so n = 4 gives {0,1}, {1,2}, {2,3}, and n of 0 or 1 gives no edge.
Edges line(int n) {
    Edges e;
    for (int i = 0; i + 1 < n; ++i) e.push_back({i, i + 1});
    return e;
}

// Columns start at the ceiling of sqrt(n) and grow until they divide n, so rows times columns is
// exactly n: n = 8 gives 3, then 4 columns and 2 rows, n = 20 gives 5 columns and 4 rows, and a
// prime n ends as a single row, the same as line(n).
Edges grid(int n) {
    int cols = int(std::ceil(std::sqrt(double(n))));
    while (n % cols != 0) ++cols;  // a full rectangle of n qubits
    const int rows = n / cols;
    Edges e;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // Qubits are numbered row by row, so the right neighbour is q + 1 and the one below is
            // q + cols.
            const int q = r * cols + c;
            if (c + 1 < cols) e.push_back({q, q + 1});
            if (r + 1 < rows) e.push_back({q, q + cols});
        }
    return e;
}

// Each qubit gets H, then a controlled phase of pi / 2^(j - i) from every later qubit j, so j - i
// = 2 gives pi/4; the shift is capped at 30 to keep 1 << k within int.
QProg qft(int n) {
    QProg p;
    for (int i = 0; i < n; ++i) {
        p.append(H(Qubit(i)));
        for (int j = i + 1; j < n; ++j)
            p.append(gate_implementation().implement(GateType::CP, {Qubit(j), Qubit(i)}, {},
                                                     {M_PI / double(1 << std::min(j - i, 30))}));
    }
    return p;
}

// Each layer puts RY on every qubit, then CNOTs on consecutive pairs of a fresh shuffle, so the
// pairs are mostly not chip neighbours; an odd n leaves the last shuffled qubit without a CNOT.
QProg random_circuit(int n, int depth, std::mt19937_64& rng) {
    QProg p;
    std::uniform_real_distribution<double> angle(-M_PI, M_PI);
    for (int layer = 0; layer < depth; ++layer) {
        std::vector<Qubit> order(static_cast<std::size_t>(n));
        for (int q = 0; q < n; ++q) order[std::size_t(q)] = Qubit(q);
        std::shuffle(order.begin(), order.end(), rng);
        for (int q = 0; q < n; ++q) p.append(RY(Qubit(q), angle(rng)));
        for (int k = 0; k + 1 < n; k += 2) p.append(CNOT(order[std::size_t(k)], order[std::size_t(k) + 1]));
    }
    return p;
}

// Every CNOT acts on qubits q and q + 1, which are exactly the edges of line(n).
QProg chain(int n) {
    QProg p;
    for (int q = 0; q + 1 < n; ++q) p.append(CNOT(Qubit(q), Qubit(q + 1)));
    return p;
}

struct Stats {
    std::size_t swaps = 0;
    std::size_t depth = 0;
};

// A gate starts one level after the highest level among its qubits and lifts all of them to that
// level plus one. For example, CNOT(0,1) then H(1) gives depth 2. Qubit indices must be below 64,
// the size of level.
Stats stats_of(const QProg& prog) {
    Stats s;
    std::vector<std::size_t> level(64, 0);
    for (const QGate& g : prog.expanded_gates(false)) {
        if (g.gate_type() == GateType::SWAP) ++s.swaps;
        std::size_t d = 0;
        for (Qubit q : g.qubits()) d = std::max(d, level[q]);
        for (Qubit q : g.qubits()) level[q] = d + 1;
        s.depth = std::max(s.depth, d + 1);
    }
    return s;
}

void report(const std::string& name, const QProg& prog, const Edges& edges, const std::string& chip) {
    const Stats before = stats_of(prog);
    // The routed program is rebuilt on every run: the time is the best of the runs, the SWAPs are
    // reported as a range, and the depth is the last run's.
    constexpr int kRuns = 5;
    double best_ms = 1e300;
    Stats after;
    std::size_t min_swaps = ~std::size_t(0), max_swaps = 0;
    for (int r = 0; r < kRuns; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        // Level 0: layout and routing alone, without block resynthesis.
        const QProg routed = Transpiler().transpile(prog, edges, {}, 0, {});
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        best_ms = std::min(best_ms, ms);
        after = stats_of(routed);
        min_swaps = std::min(min_swaps, after.swaps);
        max_swaps = std::max(max_swaps, after.swaps);
    }
    std::printf("%-18s %-6s swaps %4zu-%-4zu depth %4zu -> %-5zu (x%.2f)  transpile %8.2f ms\n", name.c_str(),
                chip.c_str(), min_swaps, max_swaps, before.depth, after.depth,
                double(after.depth) / double(std::max<std::size_t>(before.depth, 1)), best_ms);
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options(
        "Routing quality and speed: SWAPs inserted, depth before and after, and the\n"
        "routing time, for QFT circuits and random circuits on a line and on a 2-D\n"
        "grid of the same size. It takes no options.")
        .parse(argc, argv);
    std::mt19937_64 rng(2026);
    std::printf("SWAP range over 5 runs (the two racing trials may differ), best time of 5\n");
    for (int n : {8, 16, 20}) {
        const QProg p = qft(n);
        report("qft" + std::to_string(n), p, line(n), "line");
        report("qft" + std::to_string(n), p, grid(n), "grid");
    }
    // One random circuit is built and given to both chips, so the line and grid rows compare the
    // same gates.
    const QProg r = random_circuit(16, 20, rng);
    report("random16x20", r, line(16), "line");
    report("random16x20", r, grid(16), "grid");
    const QProg c = chain(16);
    report("chain16", c, line(16), "line");
    report("chain16", c, grid(16), "grid");
    return 0;
}
