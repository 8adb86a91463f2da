// Level-1 chain benchmark: a long chain of CNOTs on two qubits transpiled at
// level 1 and at level 2 (no topology, no basic gates), and their ratio.
// Two chains: every CNOT on (0,1), which cancels pairwise, and CNOTs with
// alternating directions, which form runs that cancel nothing.
//
//   bench_cnot_chain [--gates 10000,40000] [--min-time 0.5]
//
// Each time is the best of repeated runs lasting at least --min-time seconds
// in total (at least two runs).
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "BenchSupport.h"
#include "Transpiler/Transpiler.h"

using namespace Tavro3;

namespace {

QProg cnot_chain(std::size_t gates, bool alternate) {
    QProg p;
    for (std::size_t i = 0; i < gates; ++i) p.append(alternate && i % 2 ? CNOT(1, 0) : CNOT(0, 1));
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {10000, 40000};
    double min_time = 0.5;
    bench::Options(
        "Level-1 chain benchmark: long chains of CNOTs on two qubits (every CNOT on\n"
        "(0,1), and alternating directions) transpiled at level 1 and at level 2,\n"
        "and their ratio.")
        .value("--gates", sizes, "N,N,...", "chain lengths in gates")
        .value("--min-time", min_time, "SECONDS", "each time is the best of runs lasting this long in total")
        .parse(argc, argv);
    std::printf("%-11s %7s %11s %11s %9s\n", "chain", "gates", "level1[s]", "level2[s]", "l1/l2");
    for (bool alternate : {false, true}) {
        for (std::size_t n : sizes) {
            const QProg chain = cnot_chain(n, alternate);
            const auto time_level = [&](unsigned level) {
                return bench::best_seconds([&] { Transpiler().transpile(chain, {}, {}, level, {}); }, min_time, 2);
            };
            const double one = time_level(1), two = time_level(2);
            std::printf("%-11s %7zu %11.4f %11.4f %9.2f\n", alternate ? "alternating" : "same-pair", n, one, two,
                        one / two);
            std::fflush(stdout);
        }
    }
    return 0;
}
