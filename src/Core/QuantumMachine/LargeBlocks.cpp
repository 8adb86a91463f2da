// Storage of the library's large buffers (see LargeBlocks.h).
#include "Core/QuantumMachine/LargeBlocks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
#include <sys/resource.h>
#include <sys/mman.h>
#include <unistd.h>

#include "Core/QuantumMachine/AddressSpace.h"
#include "Core/QuantumMachine/ProcessLocks.h"
#define TAVRO3_MAPS_LARGE_BLOCKS 1
#endif

#include "Core/QuantumMachine/CallClaims.h"

namespace Tavro3 {

namespace {

std::size_t page_bytes() {
#ifdef TAVRO3_MAPS_LARGE_BLOCKS
    static const std::size_t page = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? std::size_t(size) : std::size_t(4096);
    }();
    return page;
#else
    return 4096;
#endif
}

// Asked as the library loads (ProcessLocks.h): a child forked while another
// thread asked first would wait for ever for the answer.
[[maybe_unused]] const std::size_t g_page_bytes_read = page_bytes();

bool page_aligned(const void* block) {
    return (reinterpret_cast<std::uintptr_t>(block) & (page_bytes() - 1)) == 0;
}

// A large block from operator new lies 16 or 32 bytes into its allocation,
// whichever is not a multiple of a page, and the word before it holds that
// offset: a block that starts on a page was mapped.
constexpr std::size_t kHeapOffset = 16;

void* heap_block(std::size_t bytes) {
    if (bytes > std::size_t(-1) - 2 * kHeapOffset) throw std::bad_alloc();
    unsigned char* allocation = static_cast<unsigned char*>(::operator new(bytes + 2 * kHeapOffset));
    std::size_t offset = kHeapOffset;
    if (page_aligned(allocation + offset)) offset += kHeapOffset;
    unsigned char* block = allocation + offset;
    reinterpret_cast<std::size_t*>(block)[-1] = offset;
    return block;
}

void free_heap_block(void* block) noexcept {
    unsigned char* start = static_cast<unsigned char*>(block);
    ::operator delete(start - reinterpret_cast<std::size_t*>(start)[-1]);
}

#ifdef TAVRO3_MAPS_LARGE_BLOCKS

constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

// `length` bytes (a multiple of the page size) mapped with `prot` and
// `flags`, starting on a huge-page boundary when `aligned` and the room holds
// the slack that alignment needs; where it does not, where they fall.
void* map_anonymous(std::size_t length, int prot, int flags, bool aligned) noexcept {
    const auto map = [&](std::size_t bytes) -> void* {
        void* block = mmap(nullptr, bytes, prot, flags | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return block == MAP_FAILED ? nullptr : block;
    };
    if (aligned) {
        const std::size_t span = length + kHugePageBytes - page_bytes();
        if (void* raw = map(span)) {
            const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw);
            const std::uintptr_t start = (first + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
            if (start > first) munmap(raw, start - first);
            const std::uintptr_t tail = start + length;
            if (first + span > tail) munmap(reinterpret_cast<void*>(tail), first + span - tail);
            threading::detail::note_mapping();
            return reinterpret_cast<void*>(start);
        }
    }
    void* block = map(length);
    if (block) threading::detail::note_mapping();
    return block;
}

// `length` is a multiple of the page size. A block of a huge page or more
// starts on a huge-page boundary, so that huge pages can back all of it
// (QStateCPU asks for them): a fresh 16 MiB state then takes 8 page faults
// instead of 4,096. Where the room lacks the slack that alignment needs, the
// block is mapped where it falls.
void* map_block(std::size_t length) noexcept {
    return map_anonymous(length, PROT_READ | PROT_WRITE, 0, length >= kHugePageBytes);
}

// The spares: a few slots, each empty or holding a mapped block whose first
// word is its length. Lock-free, so that a fork never copies a held lock and
// a free never waits. `length` is a hint for takers, read before the block
// is taken; the length in the block decides.
constexpr int kSpareSlots = 8;

struct SpareSlot {
    std::atomic<void*> block{nullptr};
    std::atomic<std::size_t> length{0};
};

SpareSlot g_spares[kSpareSlots];
// The bytes held by the spares and by blocks being put into a slot.
std::atomic<std::size_t> g_spare_bytes{0};

std::size_t length_of_spare(void* block) { return *static_cast<std::size_t*>(block); }

void drop_spare(void* block) noexcept {
    const std::size_t length = length_of_spare(block);
    munmap(block, length);
    g_spare_bytes.fetch_sub(length, std::memory_order_relaxed);
}

// The last reading of the room, under a sequence count that is odd while a
// reading is being stored: a reader that finds it odd, or changed once it
// has read the fields, reads the room afresh. Lock-free, so that a fork
// never copies a held lock; a child forgets the reading as it starts.
struct RoomReading {
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint64_t> room{0};
    std::atomic<std::uint64_t> limit{0};
    std::atomic<std::uint64_t> generation{0};  // the mapping generation it was read at
    std::atomic<std::int64_t> at{0};           // when, in microseconds; 0: never
};

RoomReading g_room_reading;
std::atomic<std::int64_t (*)()> g_room_clock{nullptr};
std::atomic<void (*)()> g_block_hooks[int(internal::BlockHookPoint::kCount)] = {};

void run_block_hook(internal::BlockHookPoint point) noexcept {
    if (void (*hook)() = g_block_hooks[int(point)].load(std::memory_order_acquire)) hook();
}

std::int64_t room_clock_now() noexcept {
    if (std::int64_t (*clock)() = g_room_clock.load(std::memory_order_acquire)) return clock();
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The room left under the address-space limit: read from the system at most
// once a millisecond while the limit stays the same, as a call that builds a
// program for every shot frees several blocks a shot. keep_spare takes any
// such reading: one a little old only keeps a spare more or less, and the
// checks count spares as room either way. A `current` reading is also one
// taken since the library last mapped (mapping_generation): another call may
// have reserved or mapped hundreds of MiB within the millisecond.
std::optional<std::uint64_t> room_for_spares(bool current) noexcept {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    RoomReading& last = g_room_reading;
    const std::int64_t now = room_clock_now();
    // Read before the room: a mapping the reading may miss comes after it.
    const std::uint64_t generation =
        threading::detail::mapping_generation().load(std::memory_order_acquire);
    const std::uint64_t sequence = last.sequence.load(std::memory_order_acquire);
    if (sequence % 2 == 0) {
        const std::int64_t at = last.at.load(std::memory_order_relaxed);
        const std::uint64_t room = last.room.load(std::memory_order_relaxed);
        run_block_hook(internal::BlockHookPoint::kRoomFields);
        const bool same_limit =
            last.limit.load(std::memory_order_relaxed) == std::uint64_t(limit.rlim_cur);
        const bool since = last.generation.load(std::memory_order_relaxed) == generation;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (last.sequence.load(std::memory_order_relaxed) == sequence && at != 0 && now >= at &&
            now - at < 1000 && same_limit && (since || !current))
            return room;
    }
    const std::optional<std::uint64_t> room = threading::address_space_room();
    if (!room) return std::nullopt;
    std::uint64_t idle = last.sequence.load(std::memory_order_relaxed);
    if (idle % 2 == 0 && last.sequence.compare_exchange_strong(idle, idle + 1,
                                                               std::memory_order_relaxed)) {
        std::atomic_thread_fence(std::memory_order_release);
        run_block_hook(internal::BlockHookPoint::kRoomClaimed);
        last.room.store(*room, std::memory_order_relaxed);
        last.limit.store(std::uint64_t(limit.rlim_cur), std::memory_order_relaxed);
        last.generation.store(generation, std::memory_order_relaxed);
        last.at.store(now, std::memory_order_relaxed);
        run_block_hook(internal::BlockHookPoint::kRoomStored);
        last.sequence.store(idle + 2, std::memory_order_release);
    }
    return room;
}

// Keeps a freed mapped block while the process runs under an address-space
// limit whose room left is at least kSpareRoomFloor, and the spares, this
// block included, hold at most kSpareTotalBytes and a kSpareRoomShare-th of
// that room.
bool keep_spare(void* block, std::size_t length) noexcept {
    if (length > kSpareBlockBytes) return false;
    const std::optional<std::uint64_t> room = room_for_spares(false);
    if (!room || *room < kSpareRoomFloor) return false;
    const std::size_t cap = std::min<std::uint64_t>(kSpareTotalBytes, *room / kSpareRoomShare);
    std::size_t held = g_spare_bytes.load(std::memory_order_relaxed);
    do {
        if (held + length > cap) return false;
    } while (!g_spare_bytes.compare_exchange_weak(held, held + length, std::memory_order_relaxed));
    *static_cast<std::size_t*>(block) = length;
    for (SpareSlot& slot : g_spares) {
        void* empty = nullptr;
        if (slot.block.load(std::memory_order_relaxed) != nullptr ||
            !slot.block.compare_exchange_strong(empty, block, std::memory_order_release,
                                                std::memory_order_relaxed))
            continue;
        slot.length.store(length, std::memory_order_relaxed);
        return true;
    }
    g_spare_bytes.fetch_sub(length, std::memory_order_relaxed);
    return false;
}

void* take_spare(std::size_t length) noexcept {
    if (g_spare_bytes.load(std::memory_order_relaxed) == 0) return nullptr;
    for (SpareSlot& slot : g_spares) {
        if (slot.length.load(std::memory_order_relaxed) != length) continue;
        void* block = slot.block.exchange(nullptr, std::memory_order_acquire);
        if (block == nullptr) continue;
        if (length_of_spare(block) == length) {
            g_spare_bytes.fetch_sub(length, std::memory_order_relaxed);
            return block;
        }
        // Another size came into the slot meanwhile: back in, or dropped.
        void* empty = nullptr;
        if (!slot.block.compare_exchange_strong(empty, block, std::memory_order_release,
                                                std::memory_order_relaxed))
            drop_spare(block);
    }
    return nullptr;
}

// A forked child holds a copy of the parent's spares, which count against
// its own limit and which it did not free: it hands them back at once, and
// forgets the parent's last reading of the room (perhaps half stored).
[[maybe_unused]] const bool g_child_hands_back_spares = [] {
    process_locks::ProcessLock note;
    note.rank = process_locks::Rank::kChildNotes;
    note.reset_in_child = [](void*) {
        hand_back_spare_blocks();
        g_room_reading.at.store(0, std::memory_order_relaxed);
        g_room_reading.sequence.store(0, std::memory_order_release);
    };
    process_locks::register_lock(note);
    return true;
}();

// A call's reservation (CallClaims.h): address space mapped without access,
// whose free ranges its large blocks take in place (MAP_FIXED replaces part
// of a mapping without unmapping it first, so no other thread can map there
// in between, and the process's size does not change).

using threading::ClaimReservation;

// Under the reservation's mutex: adds [start, start + length) to the free
// ranges, joined to its neighbours; false when no slot is left for it.
bool add_range(ClaimReservation& r, std::uintptr_t start, std::size_t length) {
    ClaimReservation::Range* before = nullptr;
    ClaimReservation::Range* after = nullptr;
    ClaimReservation::Range* empty = nullptr;
    for (ClaimReservation::Range& range : r.ranges) {
        if (range.length == 0) {
            if (!empty) empty = &range;
        } else if (range.start + range.length == start) {
            before = &range;
        } else if (start + length == range.start) {
            after = &range;
        }
    }
    if (before) {
        before->length += length;
        if (after) {
            before->length += after->length;
            *after = {};
        }
    } else if (after) {
        after->start = start;
        after->length += length;
    } else if (empty) {
        *empty = {start, length};
    } else {
        return false;
    }
    return true;
}

// The gap left between the states carved one after another from a
// reservation: states whose starts lie a power of two apart read and write
// the same cache sets at the same index, which the sweeps that walk two
// states in step pay for (some 10% at 16 qubits); 17 pages apart they do not.
std::size_t stagger_bytes() noexcept { return 17 * page_bytes(); }

// Under the reservation's mutex: a block of `length` bytes in place of the
// start of a free range; null when no range holds it. The reservation starts
// on a huge-page boundary where the room allows it, and the states carved
// from it are multiples of a huge page, so they keep that boundary; a block
// moved past the start of its range would leave pieces too small for the
// call's next block.
void* carve(ClaimReservation& r, std::size_t length) noexcept {
    for (ClaimReservation::Range& range : r.ranges) {
        if (range.length < length) continue;
        void* block = mmap(reinterpret_cast<void*>(range.start), length, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (block == MAP_FAILED) return nullptr;
        // The next block starts a stagger further on, where the range holds it.
        // The stagger is handed back at once: no block fits in it, and kept it
        // would lie outside every free range, so unmapping the reservation
        // would leave it mapped behind the call.
        const std::size_t skip = range.length >= length + stagger_bytes() ? stagger_bytes() : 0;
        if (skip != 0) munmap(reinterpret_cast<void*>(range.start + length), skip);
        range = {range.start + length + skip, range.length - length - skip};
        return block;
    }
    return nullptr;
}

// Under the reservation's mutex: a block of `length` bytes in place of the
// end of a free range, away from where the states are taken; null when no
// range holds it.
void* carve_end(ClaimReservation& r, std::size_t length) noexcept {
    for (ClaimReservation::Range& range : r.ranges) {
        if (range.length < length) continue;
        const std::uintptr_t at = range.start + range.length - length;
        void* block = mmap(reinterpret_cast<void*>(at), length, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (block == MAP_FAILED) return nullptr;
        range.length -= length;
        return block;
    }
    return nullptr;
}

// A block for the calling thread's call from its reservation; null when it
// has none that holds the block. A state's block comes from there first;
// any other only where the room outside has none (`last_resort`): the
// call's other blocks (a program's nodes) mostly come and go before its
// states are made, and one freed inside the reservation goes back to it.
void* block_from_claim(std::size_t length, bool last_resort) noexcept {
    threading::Claim* claim = threading::detail::claim_of_this_thread();
    if (!claim) return nullptr;
    ClaimReservation& r = claim->reservation;
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.low == 0) return nullptr;
    if (length == r.block) return last_resort ? nullptr : carve(r, length);
    return last_resort ? carve_end(r, length) : nullptr;
}

// Gives a freed block inside the calling thread's call's reservation back
// to it, without access again; false when it lies outside or cannot.
bool block_to_claim(void* block, std::size_t length) noexcept {
    threading::Claim* claim = threading::detail::claim_of_this_thread();
    if (!claim) return false;
    ClaimReservation& r = claim->reservation;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.low == 0 || start < r.low || start + length > r.high) return false;
    if (mmap(block, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
             -1, 0) == MAP_FAILED)
        return false;
    if (!add_range(r, start, length)) munmap(block, length);
    return true;
}

// Under the reservation's mutex: unmaps its free ranges.
void unmap_reservation(ClaimReservation& r) noexcept {
    for (ClaimReservation::Range& range : r.ranges) {
        if (range.length != 0) munmap(reinterpret_cast<void*>(range.start), range.length);
        range = {};
    }
    r.low = r.high = 0;
    r.block = 0;
}

// Notes a block outside the calling thread's call's reservation as taken
// of its claim (`held`: the call took it; otherwise: gave it back): it is in
// the process's size, which every room is read from, or out of it, while the
// claim counts it. A block of the reserved states' length is left out: the
// claim does not count those.
void note_held(std::size_t length, bool held) noexcept {
    threading::Claim* claim = threading::detail::claim_of_this_thread();
    if (!claim) return;
    {
        ClaimReservation& r = claim->reservation;
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.low != 0 && length == r.block) return;
    }
    claim->add_taken(held ? double(length) : -double(length));
}

void* mapped_block(std::size_t bytes) {
    const std::size_t page = page_bytes();
    if (bytes > std::size_t(-1) - page) throw std::bad_alloc();
    const std::size_t length = (bytes + page - 1) / page * page;
    void* block = take_spare(length);
    if (block == nullptr) {
        if (void* reserved = block_from_claim(length, false)) return reserved;
        block = map_block(length);
        if (block == nullptr && hand_back_spare_blocks()) block = map_block(length);
    }
    if (block != nullptr) {
        note_held(length, true);
        return block;
    }
    // A block from the reservation is in the process's size already, as
    // the reservation, and is not noted (nor when it goes back to it).
    if (void* reserved = block_from_claim(length, true)) return reserved;
    // Refused a mapping, the block may still fit in memory the C library's
    // allocator holds freed.
    return heap_block(bytes);
}

void free_mapped_block(void* block, std::size_t bytes) noexcept {
    const std::size_t page = page_bytes();
    const std::size_t length = (bytes + page - 1) / page * page;
    if (keep_spare(block, length)) return note_held(length, false);
    if (block_to_claim(block, length)) return;
    // Given back before it is unmapped, so that a check in between counts
    // it twice rather than not at all (see check_team_memory).
    note_held(length, false);
    run_block_hook(internal::BlockHookPoint::kUnmap);
    munmap(block, length);
}

#endif  // TAVRO3_MAPS_LARGE_BLOCKS

}  // namespace

std::optional<std::uint64_t> recent_address_space_room() noexcept {
#ifdef TAVRO3_MAPS_LARGE_BLOCKS
    const std::optional<std::uint64_t> room = room_for_spares(true);
    run_block_hook(internal::BlockHookPoint::kRecentRoom);
    return room;
#else
    return threading::address_space_room();
#endif
}

namespace internal {
void set_room_clock_for_testing(std::int64_t (*clock)()) noexcept {
#ifdef TAVRO3_MAPS_LARGE_BLOCKS
    g_room_clock.store(clock, std::memory_order_release);
#else
    (void)clock;
#endif
}

void set_block_hook_for_testing(BlockHookPoint point, void (*hook)()) noexcept {
#ifdef TAVRO3_MAPS_LARGE_BLOCKS
    g_block_hooks[int(point)].store(hook, std::memory_order_release);
#else
    (void)point;
    (void)hook;
#endif
}
}  // namespace internal

int reserve_for_claim(threading::Claim& claim, int blocks, std::size_t block_bytes) noexcept {
#ifdef TAVRO3_MAPS_LARGE_BLOCKS
    ClaimReservation& r = claim.reservation;
    std::lock_guard<std::mutex> lock(r.mutex);
    const std::size_t page = page_bytes();
    if (blocks < 1 || block_bytes == 0) return 1;
    if (block_bytes > (std::size_t(-1) - kHugePageBytes) / std::size_t(blocks) - 2 * stagger_bytes())
        return 0;
    const std::size_t block = (block_bytes + page - 1) / page * page;
    const std::size_t length = (block + stagger_bytes()) * std::size_t(blocks);
    // A reservation that holds the blocks already is kept as it is.
    std::size_t fit = 0;
    for (const ClaimReservation::Range& range : r.ranges)
        fit += r.block == block ? range.length / block : 0;
    if (fit >= std::size_t(blocks)) return 1;
    unmap_reservation(r);
    // On a huge-page boundary where the room holds the slack (see map_block).
    const std::uintptr_t start =
        reinterpret_cast<std::uintptr_t>(map_anonymous(length, PROT_NONE, MAP_NORESERVE, true));
    if (start == 0) return 0;
    r.low = start;
    r.high = start + length;
    r.block = block;
    r.ranges[0] = {start, length};
    return 1;
#else
    (void)claim;
    (void)blocks;
    (void)block_bytes;
    return -1;
#endif
}

namespace threading::detail {

void release_reservation(Claim& claim) noexcept {
#ifdef TAVRO3_MAPS_LARGE_BLOCKS
    ClaimReservation& r = claim.reservation;
    std::lock_guard<std::mutex> lock(r.mutex);
    unmap_reservation(r);
#else
    (void)claim;
#endif
}

void drop_reservation_in_forked_child(Claim& claim) noexcept {
    new (&claim.reservation.mutex) std::mutex;
    release_reservation(claim);
}

}  // namespace threading::detail

void* allocate_block(std::size_t bytes) {
    if (bytes < kMappedBlockBytes) return ::operator new(bytes);
#ifdef TAVRO3_MAPS_LARGE_BLOCKS
    if (threading::address_space_limited()) return mapped_block(bytes);
#endif
    return heap_block(bytes);
}

void free_block(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < kMappedBlockBytes) {
        ::operator delete(block);
        return;
    }
#ifdef TAVRO3_MAPS_LARGE_BLOCKS
    if (page_aligned(block)) {
        free_mapped_block(block, bytes);
        return;
    }
#endif
    free_heap_block(block);
}

std::size_t spare_block_bytes() noexcept {
#ifdef TAVRO3_MAPS_LARGE_BLOCKS
    return g_spare_bytes.load(std::memory_order_relaxed);
#else
    return 0;
#endif
}

bool hand_back_spare_blocks() noexcept {
    bool any = false;
#ifdef TAVRO3_MAPS_LARGE_BLOCKS
    for (SpareSlot& slot : g_spares) {
        if (void* block = slot.block.exchange(nullptr, std::memory_order_acquire)) {
            drop_spare(block);
            any = true;
        }
    }
#endif
    return any;
}

}  // namespace Tavro3
