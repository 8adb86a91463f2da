// Small work of the decompositions and of block collection runs on the
// calling thread without an OpenMP region: a region opened even for one
// thread has the runtime allocate its team, and a failed allocation there ends
// the process. The regions are counted at the runtime's entry, which this
// executable wraps (every region of it passes through the count).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"
#include "Transpiler/Decomposition/QSDecomposition.h"
#include "Utils/UniformlyControlledGates.h"
#include "Variational/VariationalGateFactories.h"
#include "support/DenseReference.h"

namespace {

std::atomic<long long> g_regions{0};

}  // namespace

// The runtime's entry of a parallel region, counted and passed on.
extern "C" void GOMP_parallel(void (*fn)(void*), void* data, unsigned threads, unsigned flags) {
    using Entry = void (*)(void (*)(void*), void*, unsigned, unsigned);
    static const Entry next = reinterpret_cast<Entry>(dlsym(RTLD_NEXT, "GOMP_parallel"));
    g_regions.fetch_add(1);
    next(fn, data, threads, flags);
}

namespace {

using namespace Tavro3;

// The regions `work` opens.
template <class Work>
long long regions_of(Work&& work) {
    const long long before = g_regions.load();
    work();
    return g_regions.load() - before;
}

}  // namespace

TEST(SmallLoops, SmallDecompositionsAndBlocksOpenNoRegion) {
    // The count sees a region of this file's own (with the GNU runtime's
    // entry; another runtime's compiler enters regions elsewhere).
    std::atomic<int> ran{0};
    const long long own = regions_of([&] {
#pragma omp parallel num_threads(2)
        ran.fetch_add(1);
    });
    ASSERT_GE(ran.load(), 1);
    if (own == 0) GTEST_SKIP() << "regions do not enter the runtime through GOMP_parallel";
    ASSERT_EQ(own, 1);

    const std::vector<double> angles = {0.1, 0.2, 0.3, 0.4};
    EXPECT_EQ(regions_of([&] { uc_angle_transform(angles); }), 0) << "angle transform";
    EXPECT_EQ(regions_of([] { gray_code_sequence(2); }), 0) << "Gray code";
    EXPECT_EQ(regions_of([&] { ucry_decomposition({1, 2}, 0, angles); }), 0) << "uniformly controlled RY";
    for (const int mode : {QSD, CSD}) {
        EXPECT_EQ(regions_of([&] {
            QSDecomposition().decompose(ref::random_unitary(8, 5), {0, 1, 2}, mode, true);
        }), 0) << "mode " << mode;
    }
    QProg prog;
    prog.append(H(0));
    prog.append(CNOT(0, 1));
    prog.append(RX(2, 0.3));
    prog.append(CNOT(1, 2));
    EXPECT_EQ(regions_of([&] { prog.collect_nq_blocks(2); }), 0) << "blocks";
}
