// The transpiler's random choices (the simultaneous diagonalisation's real
// combinations, a routing sweep's shuffled start layout) come from the calling
// thread's engine: seeding it makes them repeatable, while different seeds still
// give different choices.
#include <atomic>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumMachine/RandomEngine.h"
#include "Transpiler/Decomposition/MagicBasis.h"
#include "Transpiler/RoutingPass.h"
#include "Transpiler/TranspilationParameter.h"
#include "support/DenseReference.h"

namespace {

using namespace Tavro3;

std::string bits_of(const SymmetricDiagonalization& r) {
    std::string s;
    for (int i = 0; i < 16; ++i) s += std::to_string(r.p(i).real()) + ",";
    for (int k = 0; k < 4; ++k) s += std::to_string(r.d(k).real()) + "," + std::to_string(r.d(k).imag()) + ";";
    return s;
}

TEST(SeededRandomness, DiagonalisationRepeatsUnderOneSeedAndVariesAcrossSeeds) {
    const Eigen::Matrix4cd u = ref::random_unitary(4, 31);
    const Eigen::Matrix4cd m2 = u.transpose() * u;
    std::set<std::string> seen;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        internal::seed_thread_random_engines_for_testing(seed);
        const SymmetricDiagonalization first = diagonalize_complex_symmetric(m2);
        internal::seed_thread_random_engines_for_testing(seed);
        const SymmetricDiagonalization again = diagonalize_complex_symmetric(m2);
        EXPECT_EQ(first.p, again.p) << "seed " << seed;
        EXPECT_EQ(first.d, again.d) << "seed " << seed;
        seen.insert(bits_of(first));
    }
    // The eigenvector order follows the random combination, so twelve seeds
    // cannot all pick the same one.
    EXPECT_GT(seen.size(), 1u);
}

TEST(SeededRandomness, RoutingStartLayoutRepeatsUnderOneSeedAndVariesAcrossSeeds) {
    // No gates: the final layout is the shuffled start layout of six qubits on a line.
    std::vector<std::vector<int>> edges;
    for (int i = 0; i + 1 < 6; ++i) edges.push_back({i, i + 1});
    const TranspilationParameter param(edges, "default", "default", "default", "default", "default", "default", 2,
                                       {}, FidelityData());
    const RoutingPass pass("routing", 1);
    auto start_layout = [&] {
        std::unordered_map<int, int> layout;
        std::atomic<bool> stop{false};
        DAGQCircuit out;
        pass.sweep(out, {}, {}, {0, 1, 2, 3, 4, 5}, {}, {}, {}, param.chip_topology, layout, stop, "default", true);
        return layout;
    };
    std::set<std::vector<int>> seen;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        internal::seed_thread_random_engines_for_testing(seed);
        const std::unordered_map<int, int> first = start_layout();
        internal::seed_thread_random_engines_for_testing(seed);
        EXPECT_EQ(start_layout(), first) << "seed " << seed;
        std::vector<int> placement;
        for (int q = 0; q < 6; ++q) placement.push_back(first.at(q));
        seen.insert(placement);
    }
    EXPECT_GT(seen.size(), 1u);
}

}  // namespace
