// Results (outcome strings, counts, probability lists) and random draws.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "Core/QuantumMachine/QResult.h"
#include "Core/QuantumMachine/RandomEngine.h"
#include "StateTestSupport.h"
#include "support/ExpectThrow.h"
#include "support/InChild.h"

using namespace state_test;
using Tavro3::QResult;

namespace {

// Brute force: bit j of the result index is bit qubits[j] of the amplitude index.
std::vector<double> reference_probs(const Flat& state, const Qubits& qubits) {
    std::vector<double> p(std::size_t(1) << qubits.size(), 0.0);
    for (std::size_t i = 0; i < state.size(); ++i) {
        std::size_t idx = 0;
        for (std::size_t j = 0; j < qubits.size(); ++j) idx |= ((i >> qubits[j]) & 1) << j;
        p[idx] += std::norm(state[i]);
    }
    return p;
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-14) << i;
}

}  // namespace

TEST(QResultRecords, OutcomeStringsAndCounts) {
    QResult r;
    r.set_cbit_val(0, true);
    r.set_cbit_val(2, false);
    r.record_shot();
    r.record_shot();
    EXPECT_EQ(r.shots, 2u);
    EXPECT_EQ(r.counts.at("01"), 2u);

    r.final_state = {1, 0};
    r.qubits = {0};
    r.clear();
    EXPECT_EQ(r.shots, 0u);
    EXPECT_TRUE(r.cbit_values.empty() && r.counts.empty());
    EXPECT_EQ(r.final_state.size(), 2u);
    EXPECT_EQ(r.qubits.size(), 1u);

    r.record_shot();  // no classical bit written: the empty string
    EXPECT_EQ(r.counts.at(""), 1u);
    expect_throw_text<std::invalid_argument>([&] { r.get_prob_list({}); }, "invalid stoull argument");
}

TEST(QResultRecords, ProbabilitiesFromCountsIgnoreTheQubitList) {
    QResult r;
    r.shots = 4;
    r.counts = {{"01", 3}, {"10", 1}};
    r.final_state = {1, 0, 0, 0};
    EXPECT_EQ(r.get_prob_list({1}), (std::vector<double>{0, 0.75, 0.25, 0}));
    // Strings of different lengths: the list is sized so that every one fits.
    r.counts = {{"1", 2}, {"100", 2}};
    EXPECT_EQ(r.get_prob_list({}), (std::vector<double>{0, 0.5, 0, 0, 0.5, 0, 0, 0}));
    r.counts = {{std::string(31, '0'), 1}};
    EXPECT_THROW(r.get_prob_list({}), std::length_error);
}

TEST(QResultRecords, ProbabilitiesFromTheState) {
    QResult r;
    const double h = 1 / std::sqrt(2.0);
    r.final_state = {h, h, 0, 0};
    expect_near(r.get_prob_list({0, 1}), {0.5, 0.5, 0, 0});
    expect_near(r.get_prob_list({1, 0}), {0.5, 0, 0.5, 0});
    expect_near(r.get_prob_list({1}), {1, 0});
    EXPECT_EQ(r.get_prob_list({}), r.get_prob_list({0, 1}));

    const Flat psi_5_3 = to_flat(ref::random_state(5, 3));
    r.final_state.assign(psi_5_3.begin(), psi_5_3.end());
    for (const Qubits& q : {Qubits{0, 2, 4}, Qubits{1, 3}, Qubits{0, 0, 3}, Qubits{4, 1, 2},
                            Qubits{3, 3, 0}, Qubits{2}}) {
        expect_near(r.get_prob_list(q), reference_probs(flat(r.final_state), q));
    }

    const Flat psi_3_4 = to_flat(ref::random_state(3, 4));
    r.final_state.assign(psi_3_4.begin(), psi_3_4.end());
    expect_throw_text<std::runtime_error>([&] { r.get_prob_list({0, 3}); }, "qubits_list arg error.");
    EXPECT_EQ(r.get_prob_list({2}).size(), 2u);
}

TEST(QResultRecords, BinaryStringsAndTranspose) {
    EXPECT_EQ(Tavro3::to_binary_string(5, 4), "0101");
    EXPECT_EQ(Tavro3::to_binary_string(5, 2), "01");
    EXPECT_EQ(Tavro3::to_binary_string(5, 0), "");
    EXPECT_EQ(Tavro3::matrix_transpose({1, 2, 3, 4}), (Flat{1, 3, 2, 4}));
}

TEST(RandomEngines, UniformDrawsAndSeedingHook) {
    Tavro3::internal::seed_thread_random_engines_for_testing(99);
    const double a = Tavro3::random_uniform(0, 1);
    Tavro3::internal::seed_thread_random_engines_for_testing(99);
    EXPECT_EQ(Tavro3::random_uniform(0, 1), a);
    for (int i = 0; i < 10000; ++i) {
        const double u = Tavro3::random_uniform(0, 1);
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        ASSERT_EQ(u * 9007199254740992.0, std::floor(u * 9007199254740992.0));  // k * 2^-53
    }
    const double v = Tavro3::random_uniform(2, 5);
    EXPECT_TRUE(v >= 2 && v < 5);
}

TEST(RandomEngines, EnginesBuiltTogetherDrawDifferentStreams) {
    // Threads started at once build their engines within a clock tick or two;
    // the counter and thread identity in the seed keep their streams apart.
    std::vector<std::uint64_t> first(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < first.size(); ++i)
        threads.emplace_back([&first, i] { first[i] = Tavro3::thread_random_engine()(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::uint64_t>(first.begin(), first.end()).size(), first.size());
    EXPECT_NE(&Tavro3::thread_random_engine(), &Tavro3::readout_random_engine_cpu());
    EXPECT_NE(&Tavro3::error_random_engine(), &Tavro3::readout_random_engine_gpu());
}

namespace {

// The next draw of each of the calling thread's engines, the transpiler's
// included.
std::array<std::uint64_t, 5> next_draws() {
    return {Tavro3::thread_random_engine()(), Tavro3::error_random_engine()(),
            Tavro3::readout_random_engine_cpu()(), Tavro3::readout_random_engine_gpu()(),
            Tavro3::transpiler_random_engine()()};
}

}  // namespace

// Children forked from a thread that has drawn hold copies of its engines:
// each child seeds them afresh on first use, so that no two children (nor a
// child and its parent) draw the same numbers, and the parent's streams go on
// as if it had not forked.
TEST(RandomEngines, ForkedChildrenDrawStreamsOfTheirOwn) {
    using Draws = std::array<std::uint64_t, 5>;
    Tavro3::internal::seed_thread_random_engines_for_testing(7);
    (void)next_draws();
    const Draws parent_would = next_draws();
    Tavro3::internal::seed_thread_random_engines_for_testing(7);
    (void)next_draws();

    constexpr int kChildren = 3;
    std::vector<Draws> children(kChildren);
    for (Draws& child_draws : children) {
        int channel[2];
        ASSERT_EQ(pipe(channel), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(60);  // a hang ends the child, and the test fails
            const Draws mine = next_draws();
            const bool sent = write(channel[1], mine.data(), sizeof mine) == sizeof mine;
            _exit(sent ? 0 : 1);
        }
        close(channel[1]);
        const bool read_all = read(channel[0], child_draws.data(), sizeof child_draws) ==
                              static_cast<ssize_t>(sizeof child_draws);
        close(channel[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(next_draws(), parent_would);
    for (std::size_t engine = 0; engine < parent_would.size(); ++engine) {
        std::set<std::uint64_t> seen{parent_would[engine]};
        for (const Draws& child_draws : children) seen.insert(child_draws[engine]);
        EXPECT_EQ(seen.size(), std::size_t(kChildren + 1)) << "engine " << engine;
    }
}

namespace {

// After a first draw, each engine of the calling thread goes on drawing one
// stream: what later calls draw is what a copy taken now draws.
void expect_one_stream_per_engine() {
    (void)next_draws();
    Tavro3::RandomEngine thread = Tavro3::thread_random_engine();
    Tavro3::RandomEngine error = Tavro3::error_random_engine();
    Tavro3::RandomEngine cpu = Tavro3::readout_random_engine_cpu();
    Tavro3::RandomEngine gpu = Tavro3::readout_random_engine_gpu();
    Tavro3::TranspilerRandomEngine transpiler = Tavro3::transpiler_random_engine();
    for (int i = 0; i < 3; ++i) {
        const std::array<std::uint64_t, 5> copies{thread(), error(), cpu(), gpu(), transpiler()};
        EXPECT_EQ(next_draws(), copies) << "draw " << i;
    }
    EXPECT_EQ(Tavro3::random_uniform(0, 1), Tavro3::uniform_01(thread));
}

}  // namespace

// A forked child seeds each engine afresh once, then draws from it as any
// process does, not from a fresh seed at every use; so does a grandchild.
TEST(RandomEngines, ForkedChildrenSeedEachEngineOnce) {
    (void)next_draws();  // the engines exist before the fork
    support::in_forked_child([] {
        expect_one_stream_per_engine();
        support::in_forked_child(&expect_one_stream_per_engine);
    });
}

TEST(RandomEngines, SampleDiscreteEdgeCases) {
    auto& engine = Tavro3::thread_random_engine();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(Tavro3::sample_discrete(engine, {0, 1}), 1u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(Tavro3::sample_discrete(engine, {1, 0}), 0u);
    EXPECT_EQ(Tavro3::sample_discrete(engine, {}), 0u);
    EXPECT_EQ(Tavro3::sample_discrete(engine, {0, 0, 0}), 2u);
}

// Chi-square goodness of fit over the non-zero weights (4 degrees of freedom):
// 23.5 is exceeded with probability 1e-4 by a correct sampler.
TEST(RandomEngines, SampleDiscreteChiSquare) {
    Tavro3::internal::seed_thread_random_engines_for_testing(31337);
    auto& engine = Tavro3::thread_random_engine();
    const std::vector<double> w = {1, 2, 3, 4, 0, 5};
    const double total = 15;
    const int draws = 60000;
    std::vector<int> count(w.size(), 0);
    for (int i = 0; i < draws; ++i) ++count[Tavro3::sample_discrete(engine, w)];
    EXPECT_EQ(count[4], 0);
    double chi2 = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] == 0) continue;
        const double expect = draws * w[i] / total;
        chi2 += (count[i] - expect) * (count[i] - expect) / expect;
    }
    EXPECT_LT(chi2, 23.5);
    // Equal weights: 0 and 1 equally often (5 standard deviations).
    int ones = 0;
    for (int i = 0; i < 10000; ++i) ones += int(Tavro3::sample_discrete(engine, {2, 2}));
    EXPECT_NEAR(ones, 5000, 250);
}
