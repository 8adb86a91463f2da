// The kernels' parallel paths need more than one thread, not every core: a few
// threads keep the suite fast when the test runner shares the machine.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>

namespace {

class FewThreads : public ::testing::Environment {
public:
    void SetUp() override { omp_set_num_threads(std::min(omp_get_max_threads(), 3)); }
};

const auto* const kFewThreads = ::testing::AddGlobalTestEnvironment(new FewThreads);

}  // namespace
