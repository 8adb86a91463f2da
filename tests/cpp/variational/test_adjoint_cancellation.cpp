// The derivative overlaps of the backward sweep stop when the thread's
// cancellation check says so.
#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Variational/AdjointSweepKernels.h"

using namespace Tavro3;

namespace {
bool always_stop() { return true; }
}  // namespace

TEST(AdjointCancellation, DerivativeOverlapStopsBetweenTerms) {
    // lambda = |1>, phi = |0>: <lambda|X phi> = 1, so c = 0.5 gives 0.5.
    const adjoint_kernels::Amplitudes lambda = {0.0, 1.0}, phi = {1.0, 0.0};
    const std::vector<PauliDerivativeTerm> terms = {{{0.5, 0.0}, {{0, GateType::X}}}};
    EXPECT_DOUBLE_EQ(adjoint_kernels::derivative_overlap(terms, lambda, phi), 0.5);
    CancellationScope scope(&always_stop);
    EXPECT_THROW(adjoint_kernels::derivative_overlap(terms, lambda, phi), Cancelled);
}
