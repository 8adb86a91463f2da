// Programs with conditional parts on large chips: a 5-qubit program of many
// short segments, each followed by a conditional on a measured bit, against a
// plain program of the same gates. Every segment and branch body shares the
// call's chip tables, so the time grows with the number of segments, not with
// the chip's size times that number.
//
//   bench_flow_segments [segment counts, default 50,100,200,400,800,1600]
//                       [grid sides, default 3,12,20] [chain|random]
//
// "chain" (the default) puts the CNOTs of every segment on the chain
// 0-1-2-3-4, which embeds in the grid, so every segment is only relabelled;
// "random" puts them on random pairs, so that every segment is routed with
// SWAPs and brought back to the layout.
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

Edges grid(int side) {
    Edges e;
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) {
            const int q = r * side + c;
            if (c + 1 < side) e.push_back({q, q + 1});
            if (r + 1 < side) e.push_back({q, q + side});
        }
    return e;
}

// One segment: rotations and four CNOTs (along the chain 0-1-2-3-4, or on
// random pairs), then qubit s % 5 read into bit 0; the branch body flips a
// qubit when it reads 1.
struct Segment {
    QProg gates, body;
};

std::vector<Segment> segments(std::size_t count, bool random_pairs, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> angle(-3.14159, 3.14159);
    std::vector<Segment> out(count);
    for (std::size_t s = 0; s < count; ++s) {
        for (Qubit q = 0; q < 5; ++q) out[s].gates.append(RY(q, angle(rng)));
        for (Qubit q = 0; q + 1 < 5; ++q) {
            const Qubit a = random_pairs ? Qubit(rng() % 5) : q;
            const Qubit b = random_pairs ? Qubit((a + 1 + rng() % 4) % 5) : q + 1;
            out[s].gates.append(CNOT(a, b));
        }
        out[s].gates.append(QMeasure(s % 5, ClassicalBitRef(0)));
        out[s].body.append(X(Qubit((s + 2) % 5)));
    }
    return out;
}

QProg with_conditionals(const std::vector<Segment>& parts) {
    QProg p;
    for (const Segment& s : parts) {
        p.append(s.gates);
        p.append(QProg::make_conditional({{{0}, false}}, {s.body}));
    }
    return p;
}

// The same gates and measurements with every body run unconditionally.
QProg plain_of(const std::vector<Segment>& parts) {
    QProg p;
    for (const Segment& s : parts) {
        p.append(s.gates);
        p.append(s.body);
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts = {50, 100, 200, 400, 800, 1600};
    std::vector<std::size_t> sides = {3, 12, 20};
    std::string pairs = "chain";
    bench::Options options(
        "Programs with conditional parts on large chips: a 5-qubit program of many\n"
        "short segments, each followed by a conditional on a measured bit, against a\n"
        "plain program of the same gates, transpiled at level 1 onto square grids.");
    options.positional("COUNTS", counts, "segment counts, comma-separated")
        .positional("SIDES", sides, "grid sides, comma-separated")
        .positional("chain|random", pairs, "CNOTs of every segment along the chain 0-1-2-3-4, or on random pairs")
        .parse(argc, argv);
    if (pairs != "chain" && pairs != "random")
        options.fail("the third argument must be chain or random, not '" + pairs + "'");
    const bool random_pairs = pairs == "random";
    std::printf("level 1, basic gates CNOT+U3, CNOTs %s, best of at least 3 runs\n",
                random_pairs ? "on random pairs" : "along a chain");
    std::printf("%-6s %9s %12s %12s %8s %14s\n", "grid", "segments", "flow s", "plain s", "ratio",
                "flow ms/segment");
    for (std::size_t side : sides) {
        const Edges edges = grid(int(side));
        for (std::size_t count : counts) {
            std::mt19937_64 rng(17);
            const std::vector<Segment> parts = segments(count, random_pairs, rng);
            const QProg flow = with_conditionals(parts), plain = plain_of(parts);
            Transpiler transpiler;
            const auto run = [&](const QProg& p) {
                return bench::best_seconds([&] { transpiler.transpile(p, edges, {}, 1, {"CNOT", "U3"}); }, 1.0, 3);
            };
            const double f = run(flow), g = run(plain);
            const std::string name = std::to_string(side) + "x" + std::to_string(side);
            std::printf("%-6s %9zu %12.4f %12.4f %8.2f %14.3f\n", name.c_str(), count, f, g, f / g,
                        1e3 * f / double(count));
            std::fflush(stdout);
        }
    }
    return 0;
}
