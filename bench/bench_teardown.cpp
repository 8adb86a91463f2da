// Teardown benchmark: the time to destroy circuits and programs of many
// nested blocks, each shape built anew for every run (building is not timed).
//
//   bench_teardown [--levels 1000000] [--runs 3] [--shape NAME]
//
// Shapes, each with `levels` nested blocks of one gate each:
//   circuit-deep   a chain: every block holds the block below, then a gate
//   circuit-fork   a chain whose every level holds a block of one gate,
//                  then the level below (so each level still has a block to
//                  free after the level below)
//   circuit-wide   one circuit holding every block side by side
//   program-deep   the chain as nested programs
//   circuit-flat   one circuit of `levels` gates, no nesting (the fast path)
// Each time is the best of --runs runs. A shape's times depend on what the
// shapes before it left in the heap; --shape runs one alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "BenchSupport.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"

using namespace Tavro3;

namespace {

QGate gate(std::size_t i) { return QGate(GateType::H, {Qubit(i % 4)}, {}); }

// A chain of `levels` levels, each holding the level below before its gate
// (a program's innermost level keeps no spare room, as one taken over does).
template <class Tree>
Tree deep(std::size_t levels) {
    Tree tree;
    tree.append(gate(0));
    if constexpr (std::is_same_v<Tree, QProg>) tree.release_spare_capacity();
    for (std::size_t level = 1; level < levels; ++level) {
        Tree outer;
        outer.append(std::move(tree));
        outer.append(gate(level));
        tree = std::move(outer);
    }
    return tree;
}

QCircuit circuit_fork(std::size_t levels) {
    QCircuit circuit;
    circuit.append(gate(0));
    for (std::size_t level = 1; level < levels; ++level) {
        QCircuit block, outer;
        block.append(gate(level));
        outer.append(std::move(block));
        outer.append(std::move(circuit));
        circuit = std::move(outer);
    }
    return circuit;
}

QCircuit circuit_wide(std::size_t levels) {
    QCircuit circuit;
    for (std::size_t level = 0; level < levels; ++level) {
        QCircuit block;
        block.append(gate(level));
        circuit.append(std::move(block));
    }
    return circuit;
}

QCircuit circuit_flat(std::size_t levels) {
    QCircuit circuit;
    for (std::size_t level = 0; level < levels; ++level) circuit.append(gate(level));
    return circuit;
}

// The best time of destroying what `build` returns, over `runs` builds.
template <class Build>
double best_teardown(Build build, std::size_t levels, int runs) {
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        std::optional<decltype(build(levels))> built(build(levels));
        const auto t0 = std::chrono::steady_clock::now();
        built.reset();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t levels = 1000000;
    int runs = 3;
    std::string only;
    bench::Options(
        "Teardown benchmark: the time to destroy chains of nested circuits, a\n"
        "circuit of nested blocks side by side, a chain of nested programs, and a\n"
        "flat circuit of as many gates.")
        .value("--levels", levels, "N", "nested blocks (gates for the flat circuit)")
        .value("--runs", runs, "N", "each time is the best of this many runs")
        .value("--shape", only, "NAME", "run this shape alone (all when empty)")
        .parse(argc, argv);
    const char* const shapes[] = {"circuit-deep", "circuit-fork", "circuit-wide", "program-deep", "circuit-flat"};
    if (!only.empty() && std::find(std::begin(shapes), std::end(shapes), only) == std::end(shapes)) {
        std::fprintf(stderr, "unknown shape '%s'\n", only.c_str());
        return 2;
    }
    std::printf("%-13s %9s %11s\n", "shape", "levels", "destroy[s]");
    const auto report = [&](const char* shape, auto build) {
        if (!only.empty() && only != shape) return;
        std::printf("%-13s %9zu %11.4f\n", shape, levels, best_teardown(build, levels, runs));
        std::fflush(stdout);
    };
    report("circuit-deep", deep<QCircuit>);
    report("circuit-fork", circuit_fork);
    report("circuit-wide", circuit_wide);
    report("program-deep", deep<QProg>);
    report("circuit-flat", circuit_flat);
    return 0;
}
