// The kernels' parallel paths need more than one thread, not every core: a few
// threads keep the suite fast when the test runner shares the machine. The
// serial limit is lowered to 512 iterations so that the tests reach the
// parallel loops with states of 11 and 12 qubits.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <memory>

#include "support/SerialLimit.h"

namespace {

class FewThreads : public ::testing::Environment {
public:
    void SetUp() override {
        omp_set_num_threads(std::min(omp_get_max_threads(), 3));
        limit_ = std::make_unique<test_support::SerialLimit>();
    }
    void TearDown() override { limit_.reset(); }

private:
    std::unique_ptr<test_support::SerialLimit> limit_;
};

const auto* const kFewThreads = ::testing::AddGlobalTestEnvironment(new FewThreads);

}  // namespace
