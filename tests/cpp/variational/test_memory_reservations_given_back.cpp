// A call under an address-space limit gives back everything it mapped: the
// reservation its check made for its states, the states carved from it, the
// stagger left between them and any block freed back into it during the call.
// Repeated calls leave the process's size and its count of mappings as the
// first call left them, so every later call finds the room the first found.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/LargeBlocks.h"
#include "Variational/ThreadStartMemory.h"
#include "support/AddressSpaceLimit.h"
#include "support/InChild.h"

namespace {

using namespace Tavro3;

constexpr std::size_t kMiB = std::size_t(1) << 20;

std::size_t mappings() {
    std::ifstream maps("/proc/self/maps");
    std::size_t lines = 0;
    for (std::string line; std::getline(maps, line);) ++lines;
    return lines;
}

struct Shape {
    const char* name;
    int states;            // states the call's check reserves and the call then maps
    std::size_t state;     // bytes of each
    bool refree;           // frees its first state during the call and maps it again
    std::uint64_t room;    // the room above the process's size at the limit
};

// One call: checked (which reserves its states), its states mapped, written
// and freed, the claim closed.
void call(const Shape& shape) {
    threading::CallClaim scope;
    const double need = double(shape.states) * double(shape.state) + double(kMiB);
    check_team_memory(
        shape.name, 16, [&](int) { return need; }, [] { return std::string("states"); },
        shape.states, double(shape.state));
    std::vector<void*> blocks;
    for (int s = 0; s < shape.states; ++s) {
        blocks.push_back(allocate_block(shape.state));
        std::memset(blocks.back(), 1, 4096);
    }
    if (shape.refree) {
        free_block(blocks[0], shape.state);
        blocks[0] = allocate_block(shape.state);
        std::memset(blocks[0], 2, 4096);
    }
    for (void* block : blocks) free_block(block, shape.state);
}

TEST(CallReservations, RepeatedCallsLeaveTheSizeAndTheMappingsAsTheFirstLeftThem) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    // States over the spares' largest block, and small states whose room is
    // too small for spares: both are carved from the call's reservation.
    const std::vector<Shape> shapes = {
        {"one large state", 1, 40 * kMiB, false, 90 * kMiB},
        {"two large states", 2, 40 * kMiB, false, 180 * kMiB},
        {"two large states, one freed and mapped again", 2, 40 * kMiB, true, 180 * kMiB},
        {"one small state", 1, 1 * kMiB, false, 8 * kMiB},
        {"two small states", 2, 1 * kMiB, false, 8 * kMiB},
        {"three small states, one freed and mapped again", 3, 1 * kMiB, true, 8 * kMiB},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        support::in_child([&] {
            ASSERT_TRUE(support::limit_room(shape.room));
            call(shape);
            const std::uint64_t size = support::address_space_in_use();
            const std::size_t maps = mappings();
            // Left mapped, a stagger of 17 pages a state would take 68 KiB a
            // call: 500 calls would leave 34 MiB or more and 500 mappings.
            constexpr int kCalls = 500;
            int ran = 0;
            try {
                for (; ran < kCalls; ++ran) call(shape);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "call " << ran + 1 << " refused: " << e.what();
            }
            EXPECT_EQ(ran, kCalls);
            const double grown = double(support::address_space_in_use()) - double(size);
            EXPECT_LE(grown, double(kMiB)) << "the size grew by " << grown / 1024 << " KiB";
            EXPECT_LE(mappings(), maps + 4) << "mappings before: " << maps;
        });
    }
}

}  // namespace
