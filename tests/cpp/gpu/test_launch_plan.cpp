// Launch geometry, loop-index slices, the split of a state over devices and the
// masks and uploads the functors make of a qubit list.
#include <gtest/gtest.h>

#include "FakeDeviceRuntime.h"
#include "GpuTestSupport.h"
#include "GPUQVM/LaunchPlan.h"

using namespace gputest;

namespace {

constexpr std::uint64_t GiB = std::uint64_t(1) << 30;
// The reserve is subtracted from each device's free memory before any amplitude is placed there.
constexpr std::uint64_t kReserve = DeviceQPU::kDefaultReserve;
// Any two devices may share a split.
const auto all_peers = [](int, int) { return true; };

TEST(LaunchPlan, GeometryTable) {
    struct Row {
        std::uint64_t items, block, grid;
    };
    // In every row, block × grid covers the items. For example, 33 items take 2 × 17 = 34 threads,
    // leaving one idle. Above 1024 items the block is fixed at 1024, so 1025 items need 2 blocks.
    const Row rows[] = {{1, 1, 1},       {32, 1, 32},      {33, 2, 17},       {512, 16, 32},
                        {1024, 32, 32}, {1025, 1024, 2}, {524288, 1024, 512}};
    for (const Row& r : rows) {
        const LaunchGeometry g = launch_geometry(r.items);
        EXPECT_EQ(g.block, r.block) << r.items;
        EXPECT_EQ(g.grid, r.grid) << r.items;
    }
}

TEST(LaunchPlan, SlicesOfTwoEqualChunksCoverTheirHalves) {
    const std::uint64_t half = std::uint64_t(1) << 29;
    // With k = 1, each loop index opens a group of two amplitudes. A 2^29-amplitude half therefore
    // owns 2^28 loop indices, and the second half starts at index 2^28.
    const ChunkSlice a = chunk_slice(0, half, 1), b = chunk_slice(half, half, 1);
    EXPECT_EQ(a.first, 0u);
    EXPECT_EQ(a.count, half / 2);
    EXPECT_EQ(b.first, half / 2);
    EXPECT_EQ(b.count, half / 2);
}

TEST(LaunchPlan, SplitByFreeMemoryAfterTheReserve) {
    const std::uint64_t n30 = std::uint64_t(1) << 30;
    // 8 GiB free cannot hold 16 GiB of amplitudes.
    EXPECT_TRUE(plan_chunks({{0, 8 * GiB, 8 * GiB}}, n30, kReserve, 0, all_peers).empty());

    // Two devices of 10 GiB: the first filled up, the second takes the rest.
    const auto plan = plan_chunks({{0, 10 * GiB, 12 * GiB}, {1, 10 * GiB, 12 * GiB}}, n30, kReserve,
                                  0, all_peers);
    ASSERT_EQ(plan.size(), 2u);
    // The first device takes as many 16-byte amplitudes as fit above the reserve. Device 1 gets
    // exactly the remainder.
    const std::uint64_t first = (10 * GiB - kReserve) / 16;
    EXPECT_EQ(plan[0].device, 0);
    EXPECT_EQ(plan[0].offset, 0u);
    EXPECT_EQ(plan[0].length, first);
    EXPECT_EQ(plan[1].device, 1);
    EXPECT_EQ(plan[1].offset, first);
    EXPECT_EQ(plan[1].length, n30 - first);

    // A state that fits the first usable device lives there alone; a device
    // with less than one amplitude above the reserve gets nothing.
    const auto alone = plan_chunks({{0, kReserve + 15, GiB}, {1, GiB, GiB}}, 1024, kReserve, 0,
                                   all_peers);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].device, 1);
}

TEST(LaunchPlan, ChunksButTheLastAreWholeGateBlocks) {
    // 100 amplitudes of room is cut to 96, so no 32-amplitude block straddles.
    const auto plan = plan_chunks({{0, 100 * 16, GiB}, {1, 1000 * 16, GiB}}, 256, 0, 0, all_peers);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].length, 96u);
    EXPECT_EQ(plan[1].offset, 96u);
    EXPECT_EQ(plan[1].length, 160u);
    // A cap splits one device's share into several chunks.
    const auto capped = plan_chunks({{0, GiB, GiB}}, 256, 0, 100, all_peers);
    ASSERT_EQ(capped.size(), 3u);
    EXPECT_EQ(capped[2].length, 64u);
}

TEST(LaunchPlan, SplitUsesOnlyDevicesThatReachEachOther) {
    // 0 and 1 cannot reach each other; 0 and 2 can.
    const auto peer = [](int a, int b) { return !((a == 0 && b == 1) || (a == 1 && b == 0)); };
    const std::vector<DeviceCandidate> c = {{0, 64 * 16, GiB}, {1, 64 * 16, GiB}, {2, 64 * 16, GiB}};
    // The 128 amplitudes need two 64-amplitude devices. Since 0 and 1 cannot pair, the plan skips
    // device 1 and uses 0 and 2.
    const auto plan = plan_chunks(c, 128, 0, 0, peer);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].device, 0);
    EXPECT_EQ(plan[1].device, 2);
    // No reachable pair covers the state: no split.
    const auto none = [](int a, int b) { return a == b; };
    // When each device reaches only itself, no single device holds all 128 amplitudes and no pair
    // is allowed, so the plan is empty.
    EXPECT_TRUE(plan_chunks(c, 128, 0, 0, none).empty());
}

TEST(LaunchPlan, SlicesStartAtTheFirstWholeGroupOfAnUnalignedChunk) {
    struct Row {
        std::uint64_t offset, length;
        unsigned k;
        std::uint64_t first, count;
    };
    // Loop index i opens group [i 2^k, (i + 1) 2^k); a chunk starting inside a
    // group leaves that group to the chunk before it.
    const Row rows[] = {{3, 5, 1, 2, 3}, {5, 11, 2, 2, 3}, {33, 31, 5, 2, 1},
                        {64, 64, 5, 2, 2}, {7, 1, 0, 7, 1}};
    for (const Row& r : rows) {
        const ChunkSlice s = chunk_slice(r.offset, r.length, r.k);
        EXPECT_EQ(s.first, r.first) << r.offset << " " << r.length << " " << r.k;
        EXPECT_EQ(s.count, r.count) << r.offset << " " << r.length << " " << r.k;
    }
}

TEST(LaunchPlan, DevicesThatReachOnlyOneWayAreNotSplitTogether) {
    const std::vector<DeviceCandidate> c = {{0, 64 * 16, GiB}, {1, 64 * 16, GiB}, {2, 64 * 16, GiB}};
    for (const auto& blocked : {std::pair<int, int>{0, 1}, std::pair<int, int>{1, 0}}) {
        // Only the blocked direction fails. A pair is still refused, whichever of the two
        // directions is the one blocked.
        const auto peer = [blocked](int a, int b) { return std::pair<int, int>{a, b} != blocked; };
        const auto plan = plan_chunks(c, 128, 0, 0, peer);
        ASSERT_EQ(plan.size(), 2u) << blocked.first << "->" << blocked.second;
        EXPECT_EQ(plan[0].device, 0);
        EXPECT_EQ(plan[1].device, 2);
    }
}

// ---- functor masks and uploads -------------------------------------------------

class FunctorRecords : public ::testing::Test {
protected:
    FakeDeviceRuntime runtime;
    // These host arrays are bound as the functor's state, qubit and matrix buffers, so whatever a
    // functor uploads can be read back directly.
    Amp state[4] = {}, matrix[1024] = {};
    std::uint64_t qubits[64] = {};
    template <class F>
    F bound() {
        F f(runtime);
        f.bind_device_buffers(state, qubits, matrix);
        return f;
    }
};

TEST_F(FunctorRecords, MasksAndUploadsFollowTheQubitList) {
    XFun x = bound<XFun>();
    // The last entry is the target: qubit 1 gives target mask 0b10, and the leading qubits 0 and 2
    // give control mask 0b101. The target's index is uploaded to qubits[0].
    x.set_qubits({0, 2, 1}, 1, nullptr);
    EXPECT_EQ(x.record().control_mask, 0b101u);
    EXPECT_EQ(x.record().target_mask, 0b10u);
    EXPECT_EQ(qubits[0], 1u);

    CNOTFun cnot = bound<CNOTFun>();
    // With two targets, the trailing 0 and 1 are the targets and 3 is the control, giving 0b1000.
    cnot.set_qubits({3, 0, 1}, 2, nullptr);
    EXPECT_EQ(cnot.record().control_mask, 0b1000u);
    EXPECT_EQ(cnot.record().target_mask, 0b1u);
    EXPECT_EQ(cnot.record().second_target_mask, 0b10u);
    EXPECT_EQ(qubits[0], 0u);
    EXPECT_EQ(qubits[1], 1u);

    ORACLEFun oracle = bound<ORACLEFun>();
    oracle.set_qubits({0, 2, 1}, 2, nullptr);  // targets in matrix-bit order, then ascending
    EXPECT_EQ(oracle.record().control_mask, 0b1u);
    EXPECT_EQ(oracle.record().qubit_count, 2u);
    EXPECT_EQ(std::vector<std::uint64_t>(qubits, qubits + 4), (std::vector<std::uint64_t>{2, 1, 1, 2}));

    CORACLEFun coracle = bound<CORACLEFun>();
    // The second list supplies the controls, so qubits 0 and 1 give mask 0b11. The first list
    // gives a qubit count of 2.
    coracle.set_controls({4, 3}, {0, 1}, nullptr);
    EXPECT_EQ(coracle.record().control_mask, 0b11u);
    EXPECT_EQ(coracle.record().qubit_count, 2u);
}

TEST_F(FunctorRecords, FixedGatesUploadNoMatrixAndDaggeredMatricesLeaveTheCallersCopy) {
    HFun h = bound<HFun>();
    // H ignores the supplied matrix: matrix[0] stays zero and only the dagger flag is recorded.
    h.set_matrix({{9, 9}, {9, 9}, {9, 9}, {9, 9}}, true, nullptr);
    EXPECT_EQ(matrix[0].re, 0.0);
    EXPECT_TRUE(h.record().dagger);

    U1Fun u1 = bound<U1Fun>();
    const Matrix m = {1.0, 0.0, 0.0, {0.0, 1.0}};
    // The daggered upload conjugates entry 3 from i to −i, while the caller's m keeps +i.
    u1.set_matrix(m, true, nullptr);
    EXPECT_EQ(matrix[3].im, -1.0);
    EXPECT_EQ(m[3].imag(), 1.0);
}

TEST(KernelBodies, EdgeCasesOfSingleUpdates) {
    Amp a[4] = {{1, 0}, {0, 0}, {0, 0}, {0, 0}};
    GateRecord r{};
    r.target_mask = 1;
    // Loop index 0 with target mask 1 turns |0> into two amplitudes of 1/√2. They are compared
    // exactly, not within a tolerance.
    HUpdate::update(r, DirectAccess{a}, 0);
    EXPECT_EQ(a[0].re, 0.7071067811865476);
    EXPECT_EQ(a[1].re, 0.7071067811865476);

    Amp s[2] = {{0, 0}, {1, 0}};
    r.dagger = true;
    // Daggered S on |1> multiplies the amplitude by −i.
    SUpdate::update(r, DirectAccess{s}, 0);
    EXPECT_EQ(s[1].re, 0.0);
    EXPECT_EQ(s[1].im, -1.0);
}

TEST(KernelBodies, ChainWalkReachesEveryChunk) {
    Amp c0[2] = {{0, 0}, {1, 0}}, c1[3] = {{2, 0}, {3, 0}, {4, 0}};
    // The entries cover global indices 0–1 and 2–4, linked through next. access(x) must find the
    // amplitude whose value was set to x, including those in the second chunk.
    QCuda::device_data_ptr table[2] = {{2, 0, c0, nullptr}, {3, 2, c1, nullptr}};
    table[0].next = &table[1];
    ChainAccess access{table};
    for (int x = 0; x < 5; ++x) EXPECT_EQ(access(std::uint64_t(x)).re, double(x));
}

TEST(KernelBodies, ZeroBitInsertionMatchesBruteForce) {
    const std::uint64_t ascending[3] = {1, 3, 4};
    std::uint64_t i = 0;
    for (std::uint64_t x = 0; x < 256; ++x) {
        if (x & 0b11010) continue;  // zero at bits 1, 3, 4
        // i counts the surviving x values in order, so the i-th compact index must expand to the
        // i-th value with zeros at bits 1, 3 and 4. For example, i = 2 gives 4 and i = 4 gives 32.
        EXPECT_EQ(insert_zero_bits(i, ascending, 3), x);
        ++i;
    }
}

}  // namespace
