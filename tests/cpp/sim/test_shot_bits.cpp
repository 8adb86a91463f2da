// The CPU simulator's runs shot by shot: each shot starts with every classical
// bit reading 0, on 3 qubits and on 12, and a run's outcome strings all cover
// the same bits.
#include <gtest/gtest.h>

#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/CPUQVM/ProgramFusion.h"
#include "support/ShotBits.h"

using namespace Tavro3;

namespace {

support::ShotCounts cpu_run(const QProg& prog, std::size_t shots) {
    CPUQVM<double> qvm;
    qvm.run(prog, shots, NoiseModel());
    return qvm.get_result().counts;
}

TEST(ShotBits, EveryShotStartsWithItsBitsReadingZero) {
    support::expect_shots_start_with_fresh_bits(cpu_run, false, 2000);
}

// From 11 qubits on a program that fusion keeps intact is transpiled first;
// one run shot by shot (it holds conditional or loop parts) is not, and its
// shots start alike.
TEST(ShotBits, EveryShotStartsWithItsBitsReadingZeroOnTwelveQubits) {
    for (const auto& c : support::shot_bits_cases(true)) {
        QProg prog = c.prog;
        ASSERT_GE(prog.qubit_count(), kFusionProgramQubits) << c.name;
    }
    support::expect_shots_start_with_fresh_bits(cpu_run, true, 1000);
}

}  // namespace
