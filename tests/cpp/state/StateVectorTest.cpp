// State preparation, measurement with collapse, Kraus probabilities and the
// conjugate transpose of flat matrices.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "Core/QuantumMachine/RandomEngine.h"
#include "StateTestSupport.h"
#include "support/ExpectThrow.h"
#include "support/FedLoad.h"
#include "support/SerialLimit.h"

using namespace state_test;
using Tavro3::GateType;

namespace {

// psi projected on `outcome` of qubit q and renormalised.
ref::Vec collapsed(const ref::Vec& psi, std::size_t q, bool outcome) {
    ref::Vec v = psi;
    for (Eigen::Index i = 0; i < v.size(); ++i)
        if (bool((i >> q) & 1) != outcome) v[i] = 0;
    return v / v.norm();
}

double probability_of_one(const ref::Vec& psi, std::size_t q) {
    double p = 0;
    for (Eigen::Index i = 0; i < psi.size(); ++i)
        if ((i >> q) & 1) p += std::norm(psi[i]);
    return p / psi.squaredNorm();
}

}  // namespace

TEST(StateVector, ZeroStateAndKeptAmplitudes) {
    State s;
    const Flat kept = to_flat(ref::random_state(2, 4));
    s.init_state(2, kept);
    EXPECT_TRUE(s.has_init_state());
    EXPECT_EQ(flat(s.get_state()), kept);

    s.init_state(3, {});
    EXPECT_FALSE(s.has_init_state());
    Flat zero(8, 0.0);
    zero[0] = 1;
    EXPECT_EQ(flat(s.get_state()), zero);
    s.init_state();
    EXPECT_EQ(flat(s.get_state()), zero);

    // Kept amplitudes come back after gates, and after the state was moved out.
    s.init_state(2, kept);
    Flat none;
    s.apply_single_gate(1, none, false, GateType::H);
    s.init_state();
    EXPECT_EQ(flat(s.get_state()), kept);
    EXPECT_EQ(flat(s.take_state()), kept);
    EXPECT_TRUE(s.get_state().empty());
    s.init_state();
    EXPECT_EQ(flat(s.get_state()), kept);
}

// The zero state replaces whatever the storage held: the same size refilled,
// a larger size newly allocated, a smaller one; serially and in parallel.
TEST(StateVector, ZeroStateOverwritesEarlierAmplitudes) {
    const auto zero_state = [](std::size_t n) {
        Flat z(std::size_t(1) << n, 0.0);
        z[0] = 1;
        return z;
    };
    const auto spread = [](State& s) {  // every amplitude non-zero
        Flat none;
        for (std::size_t q = 0; q < s.get_qubit_num(); ++q)
            s.apply_single_gate(q, none, false, GateType::H);
    };
    for (std::size_t n : {3u, 11u}) {
        State s;
        s.init_state(n, {});
        spread(s);
        s.init_state();
        EXPECT_EQ(flat(s.get_state()), zero_state(n)) << n;
        spread(s);
        s.init_state(n + 1, {});
        EXPECT_EQ(flat(s.get_state()), zero_state(n + 1)) << n;
        spread(s);
        s.init_state(n - 1, {});
        EXPECT_EQ(flat(s.get_state()), zero_state(n - 1)) << n;
    }
}

TEST(StateVector, WrongSizeIsRefusedBeforeAnythingChanges) {
    State s;
    const Flat kept = to_flat(ref::random_state(1, 4));
    s.init_state(1, kept);
    expect_throw_text<std::runtime_error>([&] { s.init_state(2, Flat(3, 0.5)); },
                                          "Error: init_state size.");
    EXPECT_EQ(s.get_qubit_num(), 1u);
    EXPECT_EQ(flat(s.get_state()), kept);
    s.set_qubit_num(1);
    s.init_state();
    EXPECT_EQ(flat(s.get_state()), kept);  // the kept amplitudes are untouched too
    EXPECT_THROW(s.init_state(64, {}), std::runtime_error);
    EXPECT_EQ(flat(s.get_state()), kept);
}

TEST(StateVector, KeptAmplitudesMustCoverTheStoredQubitCount) {
    State s;
    const Flat kept = to_flat(ref::random_state(2, 6));
    s.init_state(2, kept);
    s.set_qubit_num(3);
    expect_throw_text<std::runtime_error>([&] { s.init_state(); }, "init_state qubits num error.");
    s.set_qubit_num(1);
    s.init_state();
    EXPECT_EQ(flat(s.get_state()), kept);
    EXPECT_EQ(s.get_qubit_num(), 2u);
}

TEST(StateVector, MeasurementOfCertainOutcomes) {
    State s;
    s.init_state(2, {});
    const Flat zero = flat(s.get_state());
    EXPECT_FALSE(s.qubit_measure(1));
    EXPECT_EQ(flat(s.get_state()), zero);
    Flat none;
    s.apply_single_gate(1, none, false, GateType::X);
    EXPECT_TRUE(s.qubit_measure(1));
    EXPECT_EQ(s.get_state()[2], cd(1));
}

TEST(StateVector, MeasurementOfEqualSuperpositionFollowsTheDraw) {
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        Tavro3::internal::seed_thread_random_engines_for_testing(seed);
        const double r = Tavro3::random_uniform(0, 1);
        Tavro3::internal::seed_thread_random_engines_for_testing(seed);
        State s;
        s.init_state(1, {});
        Flat none;
        s.apply_single_gate(0, none, false, GateType::H);
        const bool outcome = s.qubit_measure(0);
        EXPECT_EQ(outcome, r > 0.5);
        EXPECT_EQ(s.get_state()[outcome ? 0 : 1], cd(0));
        EXPECT_NEAR(std::abs(s.get_state()[outcome ? 1 : 0]), 1.0, 1e-15);
    }
}

// Frequencies within 5 standard deviations of the reference probability and
// every post-measurement state equal to the renormalised projection; 10 qubits
// sum the probability serially (512 pairs), 11 in parallel.
TEST(StateVector, MeasurementFrequenciesAndPostStates) {
    Tavro3::internal::seed_thread_random_engines_for_testing(2024);
    for (std::size_t n : {3u, 10u, 11u}) {
        const ref::Vec psi = ref::random_state(n, 50 + n);
        for (std::size_t q : {std::size_t(0), n - 1}) {
            const double p1 = probability_of_one(psi, q);
            const ref::Vec post[2] = {collapsed(psi, q, false), collapsed(psi, q, true)};
            const int shots = n == 3 ? 4000 : 400;
            int ones = 0;
            State s;
            for (int k = 0; k < shots; ++k) {
                s.init_state(n, to_flat(psi));
                const bool outcome = s.qubit_measure(q);
                ones += outcome;
                ASSERT_LT(max_diff(s.get_state(), post[outcome]), 1e-12);
            }
            const double sigma = std::sqrt(shots * p1 * (1 - p1));
            EXPECT_NEAR(ones, shots * p1, 5 * sigma + 1) << "n " << n << " q " << q;
        }
    }
}

TEST(StateVector, MeasurementOfUnnormalisedStatesNeverPicksAnEmptyBranch) {
    Tavro3::internal::seed_thread_random_engines_for_testing(7);
    const ref::Vec psi = ref::random_state(3, 9);
    // Scaled by 3: the outcome follows the relative weights, the post-state is normalised.
    State s;
    s.init_state(3, to_flat(psi * 3.0));
    const bool outcome = s.qubit_measure(1);
    EXPECT_LT(max_diff(s.get_state(), collapsed(psi, 1, outcome)), 1e-12);

    // After P0 the branch of outcome 1 has weight zero: it is never chosen,
    // whatever the draw, and the state is renormalised by the other branch.
    for (int k = 0; k < 200; ++k) {
        s.init_state(3, to_flat(psi));
        Flat p0 = row_major(ref::m2(1, 0, 0, 0));
        s.apply_single_gate(2, p0, false, GateType::P0);
        EXPECT_FALSE(s.qubit_measure(2));
        EXPECT_LT(max_diff(s.get_state(), collapsed(psi, 2, false)), 1e-12);
    }
    // Weight zero on outcome 0: always 1.
    s.init_state(3, to_flat(psi));
    Flat p1 = row_major(ref::m2(0, 0, 0, 1));
    s.apply_single_gate(0, p1, false, GateType::P1);
    EXPECT_TRUE(s.qubit_measure(0));

    // Nothing to renormalise: refused.
    s.init_state(1, {});
    Flat p1b = row_major(ref::m2(0, 0, 0, 1));
    s.apply_single_gate(0, p1b, false, GateType::P1);
    EXPECT_THROW(s.qubit_measure(0), std::runtime_error);
    EXPECT_THROW(s.qubit_measure(1), std::runtime_error);  // qubit not below n
}

TEST(StateVector, ExpectationValueIsTheSquaredNormAfterTheOperator) {
    const std::size_t n = 4;
    const ref::Vec psi = ref::random_state(n, 12);
    State s;
    s.init_state(n, to_flat(psi));
    const Flat before = flat(s.get_state());

    Flat id = row_major(ref::identity(2));
    EXPECT_NEAR(s.get_expectation_value({2}, id), 1.0, 1e-12);
    Flat proj0 = row_major(ref::m2(1, 0, 0, 0));
    EXPECT_NEAR(s.get_expectation_value({2}, proj0), 1 - probability_of_one(psi, 2), 1e-12);

    // Two qubits in both orders: qubits[0] is bit 0 of the row and column numbers.
    ref::Mat k = ref::random_unitary(4, 13);
    k.col(1) *= 0.5;  // a Kraus-like, non-unitary operator
    for (const Qubits& q : {Qubits{2, 0}, Qubits{0, 2}, Qubits{3, 1}}) {
        Flat m = row_major(k);
        const Flat m_before = m;
        const double want = (ref::embed(n, ref_qubits(q), k) * psi).squaredNorm();
        EXPECT_NEAR(s.get_expectation_value(q, m), want, 1e-12);
        EXPECT_EQ(m, m_before);
    }
    // Projector on row and column 1 with (2, 0): qubit 2 reads 1 and qubit 0 reads 0.
    ref::Mat p = ref::Mat::Zero(4, 4);
    p(1, 1) = 1;
    Flat pm = row_major(p);
    double want = 0;
    for (Eigen::Index i = 0; i < psi.size(); ++i)
        if (((i >> 2) & 1) && !(i & 1)) want += std::norm(psi[i]);
    EXPECT_NEAR(s.get_expectation_value({2, 0}, pm), want, 1e-12);

    expect_throw_text<std::runtime_error>([&] { s.get_expectation_value({0, 1, 2}, pm); },
                                          "get_expectation_value error");
    EXPECT_EQ(flat(s.get_state()), before);
}

// Each operator of a random complete Kraus set, on one or two qubits (apart,
// in either order, the highest among them), on a random state scaled off
// norm 1: the probability read in place is ||K psi||^2 from the dense
// reference, the set's probabilities add up to the squared norm, and neither
// the state nor the matrix changes. On one thread, and above the suite's
// serial limit (the parallel sum wherever the test threads find free CPUs;
// the next test fixes the team).
TEST(StateVector, KrausProbabilitiesReadInPlaceEqualTheDenseReference) {
    const std::size_t n = 12;
    const std::vector<Qubits> qubit_lists = {{0}, {5}, {11}, {3, 9}, {9, 3}, {0, 11}, {11, 1}, {6, 7}};
    for (const std::size_t serial : {std::size_t(1) << n, test_support::kTestSerialIterations}) {
        const test_support::SerialLimit limit(serial);
        const bool parallel = serial < (std::size_t(1) << (n - 2));
        std::uint64_t seed = 40;
        for (const Qubits& q : qubit_lists) {
            const ref::Vec psi = 1.3 * ref::random_state(n, seed++);
            State s;
            s.init_state(n, to_flat(psi));
            const std::size_t dim = std::size_t(1) << q.size();
            double total = 0.0;
            for (const ref::Mat& k : ref::random_kraus_set(dim, 3, seed++)) {
                Flat m = row_major(k);
                const Flat m_before = m;
                const double want = ref::apply_on_qubits(n, ref_qubits(q), k, psi).squaredNorm();
                const double got = s.get_expectation_value(q, m);
                EXPECT_NEAR(got, want, 1e-12) << q[0] << (q.size() > 1 ? "," + std::to_string(q[1]) : "")
                                              << (parallel ? " parallel" : " serial");
                EXPECT_EQ(m, m_before);
                total += got;
            }
            EXPECT_NEAR(total, 1.69, 1e-12);
            EXPECT_EQ(flat(s.get_state()), to_flat(psi));
        }
    }
    // A matrix that does not match the qubit count is refused, not read past.
    State s = random_state(3, 7);
    Flat four(4, 1.0), sixteen(16, 1.0);
    expect_throw_text<std::runtime_error>([&] { s.get_expectation_value({0}, sixteen); },
                                          "QStateCPU: a Kraus operator on 1 qubit needs 4 matrix "
                                          "entries.");
    expect_throw_text<std::runtime_error>([&] { s.get_expectation_value({0, 2}, four); },
                                          "QStateCPU: a Kraus operator on 2 qubits needs 16 "
                                          "matrix entries.");
}

// The parallel sum of the Kraus probabilities on a team of fixed size (the
// load is made up, every CPU free), against the serial sum of the same state:
// 20 qubits give each thread a share long enough that the team's threads
// overlap even on a loaded machine, and 64 rounds make a lost partial sum
// certain to show.
TEST(StateVector, KrausProbabilitiesOnAFixedTeamEqualTheSerialSum) {
    struct OmpThreads {
        int saved = omp_get_max_threads();
        explicit OmpThreads(int threads) { omp_set_num_threads(threads); }
        ~OmpThreads() { omp_set_num_threads(saved); }
    } const four(4);
    if (std::min(Tavro3::threading::wanted_threads(), Tavro3::threading::affinity_cpus()) < 2)
        GTEST_SKIP() << "one CPU: no team";
    const std::size_t n = 20;
    const std::vector<Qubits> qubit_lists = {{0}, {19}, {3, 17}, {17, 3}};
    State s = random_state(n, 70);
    std::uint64_t seed = 71;
    for (int round = 0; round < 64; ++round) {
        const Qubits& q = qubit_lists[std::size_t(round) % qubit_lists.size()];
        Flat m = row_major(ref::random_kraus_set(std::size_t(1) << q.size(), 2, seed++)[0]);
        double serial = 0.0, parallel = 0.0;
        {
            const test_support::SerialLimit limit(std::size_t(1) << n);
            serial = s.get_expectation_value(q, m);
        }
        {
            const test_support::FedLoad idle;
            const test_support::SerialLimit limit;
            ASSERT_GE(Tavro3::threading::team_size(), 2);
            parallel = s.get_expectation_value(q, m);
        }
        EXPECT_NEAR(parallel, serial, 1e-12 * std::max(1.0, serial)) << "round " << round;
    }
}

TEST(StateVector, MatrixDagger) {
    Flat three{1, 2, 3};
    Tavro3::matrix_dagger(three, false);
    EXPECT_EQ(three, (Flat{1, 2, 3}));
    expect_throw_text<std::runtime_error>([&] { Tavro3::matrix_dagger(three, true); },
                                          "Matrix size is not a perfect square.");
    EXPECT_EQ(three, (Flat{1, 2, 3}));
    Flat m{1, cd(0, 2), 3, 4};
    Tavro3::matrix_dagger(m, true);
    EXPECT_EQ(m, (Flat{1, 3, cd(0, -2), 4}));
}
