// A child forked after a uniformly controlled decomposition ran its loops on a
// thread team computes the same circuit instead of waiting forever for the
// copied team's threads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/UniformlyControlledGates.h"

namespace {

// Every gate's parameters in order: two runs that give the same list gave the
// same circuit of one-qubit rotations and CNOTs.
std::vector<double> parameters_of(const Tavro3::QCircuit& circuit) {
    std::vector<double> all;
    for (const auto& gate : circuit.expanded_gates())
        for (double p : gate.parameters()) all.push_back(p);
    return all;
}

TEST(UniformlyControlledFork, AChildForkedAfterATeamRanComputesTheSameCircuit) {
    // 8 controls: the angle transform's 256 x 256 terms run on a team.
    Tavro3::QubitVector controls;
    for (Tavro3::Qubit q = 0; q < 8; ++q) controls.push_back(q);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    std::vector<double> angles(256);
    for (double& a : angles) a = angle(rng);
    const std::vector<double> expected =
        parameters_of(Tavro3::ucry_decomposition(controls, 8, angles));
    ASSERT_FALSE(expected.empty());

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const bool same =
            parameters_of(Tavro3::ucry_decomposition(controls, 8, angles)) == expected;
        _exit(same ? 0 : 1);
    }
    // A child that finishes does so at once; one that waits for the copied
    // team never does. The limit only ends a hang.
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the forked child did not finish within 60 s";
    }
    ASSERT_EQ(ended, child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's circuit differs";
}

}  // namespace
