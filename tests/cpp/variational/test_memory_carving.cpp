// The states of a call under an address-space limit are carved in place from
// the reservation its check made (each followed by a stagger of a few pages
// while the range holds it): a state freed back into the reservation and
// carved again takes exactly its old place, and a block the reservation no
// longer holds is mapped outside it, never over another live state.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/LargeBlocks.h"
#include "support/AddressSpaceLimit.h"
#include "support/InChild.h"

namespace {

using namespace Tavro3;

constexpr std::size_t kMiB = std::size_t(1) << 20;

// A state of 40 MiB: larger than any spare, so that a freed one goes back
// to the reservation.
constexpr std::size_t kState = 40 * kMiB;

// Marks the first and last page of a state, as a written state vector.
void write(void* state, unsigned char mark) {
    unsigned char* bytes = static_cast<unsigned char*>(state);
    std::memset(bytes, mark, 4096);
    std::memset(bytes + kState - 4096, mark, 4096);
}

bool holds(const void* state, unsigned char mark) {
    const unsigned char* bytes = static_cast<const unsigned char*>(state);
    for (std::size_t at : {std::size_t(0), std::size_t(4095), kState - 4096, kState - 1})
        if (bytes[at] != mark) return false;
    return true;
}

// The reservation holds two states; the first is freed back into it and
// carved again, which leaves no range beyond it. A third state then comes
// from outside. Carved with the stagger past the end of the range, the
// range's length wrapped round to nearly 2^64, and the third state was
// mapped in place of the second: zeros where its amplitudes were.
TEST(Carving, AStateCarvedAgainLeavesTheLiveStatesAfterItWhole) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        ASSERT_TRUE(support::limit_room(std::uint64_t(512 * kMiB)));
        threading::CallClaim scope;
        threading::Claim& claim = *threading::detail::claim_of_this_thread();
        ASSERT_EQ(reserve_for_claim(claim, 2, kState), 1);
        void* first = allocate_block(kState);
        void* second = allocate_block(kState);
        write(first, 1);
        write(second, 2);
        free_block(first, kState);
        void* again = allocate_block(kState);
        EXPECT_EQ(again, first);
        write(again, 3);
        void* third = allocate_block(kState);
        write(third, 4);
        EXPECT_TRUE(holds(second, 2));
        EXPECT_TRUE(holds(again, 3));
        EXPECT_TRUE(holds(third, 4));
        free_block(third, kState);
        free_block(again, kState);
        free_block(second, kState);
    });
}

}  // namespace
