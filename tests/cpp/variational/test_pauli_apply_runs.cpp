// Operators heavy enough that one pass over the state is split into several
// runs of tiles: the runs together give the per-term sums, and each run boundary
// is a point where a cancelled pass stops.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <omp.h>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Hamiltonian/PauliOperator.h"
#include "Variational/PauliApply.h"
#include "support/SerialLimit.h"

using namespace Tavro3;
using cd = std::complex<double>;

namespace {

constexpr std::size_t kQubits = 14;  // 16 tiles of 1024 amplitudes

// 4500 terms with distinct X masks, each with Z letters both below and above
// the tile's bits, so every term is evaluated per index: far more work per
// tile than one run may hold.
PauliOperator heavy_operator(std::mt19937_64& rng) {
    std::uniform_int_distribution<std::uint64_t> mask(1, (std::uint64_t{1} << kQubits) - 1);
    std::uniform_int_distribution<std::size_t> low(0, 9), high(10, kQubits - 1);
    std::uniform_real_distribution<double> coef(-1.0, 1.0);
    std::set<std::uint64_t> seen;
    PauliOperator op;
    while (op.size() < 4500) {
        const std::uint64_t x = mask(rng);
        if (!seen.insert(x).second) continue;
        const std::uint64_t z = (std::uint64_t{1} << low(rng)) | (std::uint64_t{1} << high(rng));
        PauliTerm::Letters letters;
        for (std::size_t q = 0; q < kQubits; ++q) {
            const bool xb = (x >> q) & 1, zb = (z >> q) & 1;
            if (xb || zb)
                letters[q] = xb && zb ? PauliLetter::Y : (xb ? PauliLetter::X : PauliLetter::Z);
        }
        op.add_term(PauliTerm(letters, {coef(rng), coef(rng)}));
    }
    return op;
}

std::vector<cd> random_state(std::mt19937_64& rng) {
    std::normal_distribution<double> g;
    std::vector<cd> psi(std::size_t{1} << kQubits);
    for (cd& a : psi) a = {g(rng), g(rng)};
    return psi;
}

bool always_stop() { return true; }

struct HeavyOperator : ::testing::Test {
    void SetUp() override { omp_set_num_threads(2); }  // at most 14 tiles per run
    void TearDown() override { omp_set_num_threads(saved_threads); }
    int saved_threads = omp_get_max_threads();
    test_support::SerialLimit parallel_at_this_size;
    std::mt19937_64 rng{20240611};
    PauliOperator op = heavy_operator(rng);
    std::vector<cd> psi = random_state(rng);
};

}  // namespace

TEST_F(HeavyOperator, RunsOfTilesGiveThePerTermSums) {
    std::vector<cd> expected(psi.size());
    double expected_value = 0.0;
    for (const auto& [key, term] : op.terms()) {
        apply_pauli_term(psi, term, expected, 1);
        expected_value += pauli_term_expectation(psi, term, 1);
    }
    std::vector<cd> got;
    apply_pauli_operator(psi, op, got);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t j = 0; j < got.size(); ++j)
        ASSERT_LT(std::abs(got[j] - expected[j]), 1e-9 * (1.0 + std::abs(expected[j]))) << j;
    const double value = pauli_operator_expectation(psi, op, 4);
    EXPECT_NEAR(value, expected_value, 1e-9 * (1.0 + std::abs(expected_value)));
    // Not just close: the same sum for one thread and for three, whose share
    // of the tiles matches no run of one thread.
    omp_set_num_threads(3);
    EXPECT_EQ(pauli_operator_expectation(psi, op, 3), pauli_operator_expectation(psi, op, 1));
}

TEST_F(HeavyOperator, StoppedPassesThrowCancelled) {
    CancellationScope scope(&always_stop);
    std::vector<cd> out;
    EXPECT_THROW(apply_pauli_operator(psi, op, out), Cancelled);
    EXPECT_THROW(pauli_operator_expectation(psi, op, 4), Cancelled);
}
