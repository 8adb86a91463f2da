#pragma once
// Storage of the library's large buffers: state vectors, the scratch of
// their size and the node lists of programs.
//
// Under an address-space limit (RLIMIT_AS), a block of at least
// kMappedBlockBytes is mapped from the operating system on its own and
// handed back to it when freed, so that the memory a call freed is room
// again for the next check, without any change to how the C library's
// allocator serves the rest of the process. Smaller blocks, and every block
// without such a limit (where address space is no concern and the C
// library's allocator reuses freed blocks best), come from operator new.
//
// Mapping a block afresh costs a page fault per page on its first use, which
// a call that makes a state anew for every shot or circuit, or every call
// of a loop, would pay again and again. So under a limit a freed mapped
// block of at most kSpareBlockBytes is kept as a spare, to serve the next
// block of the same size, while the spares hold at most kSpareTotalBytes in
// all and at most a kSpareRoomShare-th of the room left beside them, and
// while that room is at least kSpareRoomFloor: near the limit a call may
// need every byte, and a spare would hide room from the user's own code. The
// memory checks count the spares as room: a request that does not fit beside
// them has them handed back (hand_back_spare_blocks) before it is weighed
// again, and so does a mapping that fails, before the block is taken from
// operator new after all (the C library's allocator may hold freed memory
// that fits it). A forked child hands back the copies of its parent's spares
// as it starts.
//
// A call's memory check may reserve the address space of the call's states
// for it (reserve_for_claim, CallClaims.h): a block that the call's threads
// (the caller, or the team thread that runs its work) ask for then takes the
// place of part of that reservation, where nothing else in the process can
// have mapped meanwhile, and one they free inside it goes back to it. A
// spare of the same size still comes first, and a freed block is kept as a
// spare where one would be. Any other block those threads map, or take from
// the spares, counts as taken of the call's claim (Claim::taken) while they
// hold it: it is in the process's size, which the checks read.
//
// Windows and AddressSanitizer builds (whose allocator checks the bounds of
// every block) take every block from operator new, and reserve nothing.
#include <cstddef>
#include <limits>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

namespace Tavro3 {

namespace threading {
struct Claim;
}

constexpr std::size_t kMappedBlockBytes = std::size_t(128) << 10;
constexpr std::size_t kSpareBlockBytes = std::size_t(32) << 20;
constexpr std::size_t kSpareTotalBytes = std::size_t(64) << 20;
constexpr std::size_t kSpareRoomShare = 8;
constexpr std::size_t kSpareRoomFloor = std::size_t(256) << 20;

// Every block is aligned as operator new aligns it; mapped blocks to a page,
// and those of a huge page or more to a huge page.

// A block of `bytes` (a distinct non-null pointer for 0); throws
// std::bad_alloc when the system refuses it.
void* allocate_block(std::size_t bytes);
// Frees a block of allocate_block(bytes), whether or not the process ran
// under a limit when it was allocated; null does nothing.
void free_block(void* block, std::size_t bytes) noexcept;

// The bytes the spares hold now.
std::size_t spare_block_bytes() noexcept;
// Hands every spare back to the system; whether there was any.
bool hand_back_spare_blocks() noexcept;

// The room left under the address-space limit, read from the system at
// most once a millisecond while the limit stays the same (reading it costs
// some 10 us, more than a small call takes), and afresh once the library has
// mapped anything since the last reading (a block, a call's reservation, a
// thread's stack and arena: threading::detail::note_mapping); empty without
// a limit.
std::optional<std::uint64_t> recent_address_space_room() noexcept;

namespace internal {
// Makes the room readings tell their age by `clock` (microseconds), or by
// the steady clock again when null.
void set_room_clock_for_testing(std::int64_t (*clock)()) noexcept;
// The points of the large blocks' code where a test may run a function of
// its own, as another thread could act there.
enum class BlockHookPoint {
    // recent_address_space_room has its room, before it returns it.
    kRecentRoom,
    // A reading of the room has loaded the stored room, before the fields
    // that tell whether that room still holds.
    kRoomFields,
    // A freed block's claim has it back, before it is unmapped.
    kUnmap,
    // A reader storing its reading has made the count odd, before it stores
    // the fields.
    kRoomClaimed,
    // A reader storing its reading has stored the fields, before it makes
    // the count even again.
    kRoomStored,
    kCount,
};
// Runs `hook` (null: nothing) at `point` from now on.
void set_block_hook_for_testing(BlockHookPoint point, void (*hook)()) noexcept;
}  // namespace internal

// Reserves the address space of `blocks` blocks of `block_bytes` (rounded
// up to pages) for the states of `claim`'s call, in place of what it
// reserved before (kept where it holds them): 1 when reserved, 0 when the
// room lacks it, -1 where blocks are not mapped (the call then counts them
// as any other part of its claim).
int reserve_for_claim(threading::Claim& claim, int blocks, std::size_t block_bytes) noexcept;

// The allocator of the large buffers: stateless, every instance equal.
template <class T>
class LargeBlockAllocator {
public:
    using value_type = T;

    LargeBlockAllocator() noexcept = default;
    template <class U>
    LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocate_block(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept { free_block(block, count * sizeof(T)); }

    template <class U>
    bool operator==(const LargeBlockAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const LargeBlockAllocator<U>&) const noexcept {
        return false;
    }
};

template <class T>
using LargeVector = std::vector<T, LargeBlockAllocator<T>>;

}  // namespace Tavro3
