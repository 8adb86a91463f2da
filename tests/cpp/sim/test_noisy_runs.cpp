// The CPU simulator's noisy runs: a control listed twice counts once for the
// gate's errors, controls listed out of order keep that order for them, and a
// run leaves nothing of its noisy programs or its model behind, however it
// ends. The same checks run on the GPU simulator in the
// GPU tests.
#include <gtest/gtest.h>

#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "support/NoisyRuns.h"

using namespace Tavro3;

namespace {

support::Counts cpu_run(const QProg& prog, std::size_t shots, const NoiseModel& model) {
    CPUQVM<double> qvm;
    qvm.run(prog, shots, model);
    return qvm.get_result().counts;
}

}  // namespace

TEST(NoisyRuns, AControlListedTwiceGetsTheErrorsOfTheGateListingItOnce) {
    support::expect_a_control_listed_twice_counts_once(cpu_run);
}

TEST(NoisyRuns, ControlsListedOutOfOrderKeepTheirOrderForTheGatesErrors) {
    support::expect_controls_listed_out_of_order_keep_their_order(cpu_run);
}

TEST(NoisyRuns, ARunWholeStoppedOrFailedHoldsNeitherItsProgramNorItsModelAfter) {
    support::expect_noisy_runs_hold_nothing_after(cpu_run);
}
