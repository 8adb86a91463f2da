#pragma once
// Checks shared by the CPU and GPU simulators' runs shot by shot, each given
// the simulator's run as `run(prog, shots)`, returning the run's counts: every
// shot starts with its classical bits reading 0, as a run of one shot does, so
// that an N-shot run and N runs of one shot draw the same outcomes from the
// same seed; and every outcome string covers each bit the program measures
// into, a bit the shot did not write reading 0.
//
// The programs read a bit before the shot writes it, write a bit in one branch
// only, and loop on a bit written later in the shot. Each outcome's count must
// also lie within 5 standard deviations (plus one count for rounding) of its
// binomial expectation, and no outcome of probability 0 may occur: the seeds
// are fixed, so the bound only keeps a correct change of the draws (another
// kernel order, say) from failing the test, while a shot reading a bit of the
// shot before gives outcomes of probability 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/RandomEngine.h"

namespace support {

using ShotCounts = std::unordered_map<std::string, std::size_t>;
using ShotRun = std::function<ShotCounts(const Tavro3::QProg&, std::size_t)>;

struct ShotBitsCase {
    const char* name;
    Tavro3::QProg prog;
    std::map<std::string, double> probs;  // outcome string (highest bit first) -> probability
};

// The programs on qubits 0 to 2; `wide` adds an H on qubit 11, which nothing
// measures, so that they run on 12 qubits.
inline std::vector<ShotBitsCase> shot_bits_cases(bool wide) {
    using Tavro3::BranchExp;
    using Tavro3::GateType;
    using Tavro3::QProg;
    const auto g = [](GateType type, std::uint64_t qubit) {
        return Tavro3::gate_implementation().implement(type, {qubit}, {}, {});
    };
    const auto m = [](std::uint64_t qubit, std::uint64_t cbit) {
        return Tavro3::QMeasure(qubit, Tavro3::ClassicalBitRef(cbit));
    };
    const auto of = [&](std::vector<Tavro3::ProgNode> nodes) {
        QProg p;
        if (wide) p.append(g(GateType::H, 11));
        for (const auto& node : nodes) p.append(node);
        return p;
    };
    const auto plain = [](std::vector<Tavro3::ProgNode> nodes) {
        QProg p;
        for (const auto& node : nodes) p.append(node);
        return p;
    };
    const auto if_set = [](std::uint64_t cbit, QProg then_branch) {
        return QProg::make_conditional({BranchExp{{cbit}, false}}, {std::move(then_branch)});
    };
    std::vector<ShotBitsCase> cases;
    cases.push_back({"a QIf on a bit the shot sets later: the branch never runs",
                     of({g(GateType::X, 1), if_set(1, plain({g(GateType::X, 0)})), m(1, 1), m(0, 0)}),
                     {{"10", 1.0}}});
    cases.push_back({"a QIf on a bit the shot draws later: the branch never runs",
                     of({g(GateType::H, 1), if_set(1, plain({g(GateType::X, 0)})), m(1, 1), m(0, 0)}),
                     {{"00", 0.5}, {"10", 0.5}}});
    cases.push_back({"c1 written in the taken branch only, read 0 when the branch is not taken",
                     of({g(GateType::H, 0), m(0, 0), if_set(0, plain({g(GateType::H, 1), m(1, 1)}))}),
                     {{"00", 0.5}, {"01", 0.25}, {"11", 0.25}}});
    cases.push_back({"each branch writes a bit of its own",
                     of({g(GateType::H, 0), m(0, 0),
                         QProg::make_conditional({BranchExp{{0}, false}, BranchExp{{}, true}},
                                                 {plain({g(GateType::X, 1), m(1, 1)}),
                                                  plain({g(GateType::X, 2), m(2, 2)})})}),
                     {{"011", 0.5}, {"100", 0.5}}});
    cases.push_back({"a QWhile on a bit the shot draws later: the body never runs",
                     of({g(GateType::H, 1),
                         QProg::make_loop({1}, plain({g(GateType::X, 0), g(GateType::X, 0)})), m(1, 1),
                         m(0, 0)}),
                     {{"00", 0.5}, {"10", 0.5}}});
    cases.push_back({"a QWhile whose body redraws its bit, on a bit the shot draws later",
                     of({QProg::make_loop({0}, plain({g(GateType::H, 0), m(0, 0), g(GateType::X, 1)})),
                         g(GateType::H, 2), m(2, 0), m(1, 1)}),
                     {{"00", 0.5}, {"01", 0.5}}});
    return cases;
}

// The counts of a run; a refusal fails the case with its text and gives none.
inline ShotCounts counts_of(const char* name, const std::function<ShotCounts()>& run) {
    try {
        return run();
    } catch (const std::exception& e) {
        ADD_FAILURE() << name << ": refused: " << e.what();
        return {};
    }
}

inline void expect_shots_start_with_fresh_bits(const ShotRun& run, bool wide, std::size_t shots) {
    std::uint64_t seed = wide ? 7100 : 7000;
    for (const ShotBitsCase& c : shot_bits_cases(wide)) {
        ++seed;
        ASSERT_TRUE(c.prog.run_per_shot()) << c.name;
        Tavro3::internal::seed_thread_random_engines_for_testing(seed);
        const ShotCounts together = counts_of(c.name, [&] { return run(c.prog, shots); });
        Tavro3::internal::seed_thread_random_engines_for_testing(seed);
        const ShotCounts one_by_one = counts_of(c.name, [&] {
            ShotCounts sum;
            for (std::size_t shot = 0; shot < shots; ++shot)
                for (const auto& [bits, count] : run(c.prog, 1)) sum[bits] += count;
            return sum;
        });
        using Sorted = std::map<std::string, std::size_t>;
        EXPECT_EQ(Sorted(together.begin(), together.end()), Sorted(one_by_one.begin(), one_by_one.end()))
            << c.name << ": " << shots << " shots in one run (left), in " << shots << " runs (right)";
        for (const ShotCounts* counts : {&together, &one_by_one}) {
            std::size_t total = 0;
            for (const auto& [bits, count] : *counts) {
                total += count;
                EXPECT_TRUE(c.probs.count(bits)) << c.name << ": outcome " << bits << " seen " << count << " times";
            }
            if (total == 0) continue;  // refused, reported above
            EXPECT_EQ(total, shots) << c.name;
            for (const auto& [bits, p] : c.probs) {
                const auto it = counts->find(bits);
                const double seen = it == counts->end() ? 0.0 : double(it->second);
                const double mean = double(shots) * p;
                EXPECT_LE(std::abs(seen - mean), 5 * std::sqrt(mean * (1 - p)) + 1.0)
                    << c.name << ": outcome " << bits << " seen " << seen << " times, expected " << mean;
            }
        }
    }
}

}  // namespace support
