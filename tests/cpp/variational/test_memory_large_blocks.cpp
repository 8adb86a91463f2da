// The storage of the large buffers: blocks of every size are usable and
// aligned, whether or not the process runs under an address-space limit and
// whatever the limit was when a block was made; under a limit a freed large
// block is handed back to the system, or kept as a spare that serves the
// next block of its size and that the memory checks hand back where a
// request needs its room; a forked child starts without its parent's spares.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Core/QuantumMachine/LargeBlocks.h"
#include "Variational/MemoryBudget.h"
#include "support/AddressSpaceLimit.h"
#include "support/InChild.h"

namespace {

using namespace Tavro3;

constexpr std::size_t kMiB = std::size_t(1) << 20;

bool aligned(const void* block, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

void lift_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_AS, &limit);
}

// Sizes around every boundary of the storage.
const std::vector<std::size_t> kSizes = {0,
                                         1,
                                         100,
                                         kMappedBlockBytes - 1,
                                         kMappedBlockBytes,
                                         kMiB + 3,
                                         2 * kMiB,
                                         3 * kMiB + 5,
                                         kSpareBlockBytes + 4096};

TEST(LargeBlocks, BlocksOfEverySizeAreUsableAndAligned) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_forked_child([] {
        for (bool limited : {false, true}) {
            if (limited) ASSERT_TRUE(support::limit_room(std::uint64_t(2) << 30));
            std::vector<void*> blocks;
            for (std::size_t bytes : kSizes) {
                void* block = allocate_block(bytes);
                ASSERT_NE(block, nullptr) << bytes;
                EXPECT_TRUE(aligned(block, alignof(std::max_align_t))) << bytes;
                if (limited && bytes >= kMappedBlockBytes) {
                    EXPECT_TRUE(aligned(block, 4096)) << bytes;
                    if (bytes >= 2 * kMiB) EXPECT_TRUE(aligned(block, 2 * kMiB)) << bytes;
                }
                if (bytes > 0) {
                    std::memset(block, 0x5a, bytes);
                    EXPECT_EQ(static_cast<unsigned char*>(block)[bytes - 1], 0x5a);
                }
                blocks.push_back(block);
            }
            EXPECT_NE(blocks[0], allocate_block(0));  // distinct even when empty
            for (std::size_t i = 0; i < blocks.size(); ++i) free_block(blocks[i], kSizes[i]);
            free_block(nullptr, kMiB);
            hand_back_spare_blocks();
            lift_limit();
        }
    });
}

TEST(LargeBlocks, ABlockIsFreedWhateverTheLimitWasWhenItWasMade) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_forked_child([] {
        void* before = allocate_block(kMiB);  // from operator new
        ASSERT_TRUE(support::limit_room(std::uint64_t(2) << 30));
        void* during = allocate_block(kMiB);  // mapped
        free_block(before, kMiB);
        lift_limit();
        free_block(during, kMiB);
        EXPECT_EQ(spare_block_bytes(), 0u);  // without a limit nothing is kept
    });
}

TEST(LargeBlocks, UnderALimitAFreedBlockIsHandedBackOrKeptAsASpare) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_forked_child([] {
        ASSERT_TRUE(support::limit_room(std::uint64_t(2) << 30));
        // Larger than a spare may be: handed back at once.
        const std::size_t large = kSpareBlockBytes + kMiB;
        std::uint64_t in_use = support::address_space_in_use();
        free_block(allocate_block(large), large);
        EXPECT_LE(support::address_space_in_use(), in_use);

        // With ample room, kept and given to the next block of its size.
        void* block = allocate_block(kMiB);
        in_use = support::address_space_in_use();
        free_block(block, kMiB);
        EXPECT_EQ(spare_block_bytes(), kMiB);
        EXPECT_EQ(support::address_space_in_use(), in_use);
        void* again = allocate_block(kMiB);
        EXPECT_EQ(again, block);
        EXPECT_EQ(spare_block_bytes(), 0u);
        free_block(again, kMiB);
        EXPECT_TRUE(hand_back_spare_blocks());
        EXPECT_EQ(support::address_space_in_use(), in_use - kMiB);

        // Near the limit, handed back at once.
        ASSERT_TRUE(support::limit_room(64 * kMiB));
        block = allocate_block(kMiB);
        in_use = support::address_space_in_use();
        free_block(block, kMiB);
        EXPECT_EQ(spare_block_bytes(), 0u);
        EXPECT_EQ(support::address_space_in_use(), in_use - kMiB);
    });
}

TEST(LargeBlocks, SparesAreRoomForTheChecksAndForMappings) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_forked_child([] {
        ASSERT_TRUE(support::limit_room(std::uint64_t(2) << 30));
        free_block(allocate_block(16 * kMiB), 16 * kMiB);
        ASSERT_EQ(spare_block_bytes(), 16 * kMiB);
        // 8 MiB of room beside the spare: a request of 20 MiB fits once the
        // spare is handed back, one of 30 MiB does not.
        ASSERT_TRUE(support::limit_room(8 * kMiB));
        EXPECT_NO_THROW(check_memory_against_room("request", 20.0 * kMiB, "held"));
        EXPECT_EQ(spare_block_bytes(), 0u);
        EXPECT_THROW(check_memory_against_room("request", 30.0 * kMiB, "held"), std::runtime_error);

        // A mapping that needs the spare's room gets it.
        lift_limit();
        ASSERT_TRUE(support::limit_room(std::uint64_t(2) << 30));
        free_block(allocate_block(16 * kMiB), 16 * kMiB);
        ASSERT_EQ(spare_block_bytes(), 16 * kMiB);
        ASSERT_TRUE(support::limit_room(8 * kMiB));
        void* block = allocate_block(20 * kMiB);
        EXPECT_EQ(spare_block_bytes(), 0u);
        free_block(block, 20 * kMiB);
    });
}

TEST(LargeBlocks, AForkedChildStartsWithoutItsParentsSpares) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_forked_child([] {
        ASSERT_TRUE(support::limit_room(std::uint64_t(2) << 30));
        free_block(allocate_block(kMiB), kMiB);
        ASSERT_EQ(spare_block_bytes(), kMiB);
        const std::uint64_t in_use = support::address_space_in_use();
        support::in_forked_child([in_use] {
            EXPECT_EQ(spare_block_bytes(), 0u);
            EXPECT_LE(support::address_space_in_use(), in_use - kMiB);
        });
        EXPECT_EQ(spare_block_bytes(), kMiB);
    });
}

}  // namespace
