// The memory check of requests that may open a team (see ThreadStartMemory.h).
#include "Variational/ThreadStartMemory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/ForkedChild.h"
#include "Core/QuantumMachine/LargeBlocks.h"
#include "Core/QuantumMachine/TeamThreads.h"
#include "Core/QuantumMachine/ThreadPolicy.h"

namespace Tavro3 {

namespace {

std::atomic<void (*)()> g_room_read_observer{nullptr};

// Whether a request on states of `qubits` qubits may open a team of
// `largest` threads: work on states of at most the idle serial limit's
// amplitudes stays on the calling thread.
bool opens_team(int qubits, int largest) {
    if (largest < 2 || threading::detail::in_forked_child()) return false;
    return !(qubits >= 0 && qubits < 63 &&
             (std::uint64_t(1) << qubits) <=
                 threading::g_idle_serial_iterations.load(std::memory_order_relaxed));
}

}  // namespace

namespace internal {
void set_room_read_observer_for_testing(void (*observer)()) {
    g_room_read_observer.store(observer, std::memory_order_release);
}
}  // namespace internal

void check_team_memory(const char* request, int qubits,
                       const std::function<double(int team)>& bytes_for,
                       const std::function<std::string()>& describe, int states,
                       double state_bytes) {
    // The team is sized anew at every check of a call: the room may have
    // grown or shrunk since its last one, and what the call reserved at its
    // last check is room again for this one.
    threading::Claim* claim = threading::detail::claim_of_this_thread();
    if (claim) claim->team_cap = 0;
    const bool limited = threading::address_space_limited();
    const int largest = threading::largest_team();
    const bool team = limited && opens_team(qubits, largest);
    // What the request allocates from here on with a team of `threads`.
    const auto allocated = [&](int threads) { return bytes_for(threads) + kAllocatorSlackBytes; };
    // The threads that run now, and the team they make without a new one.
    // Without a limit, the largest team's scratch is counted; under one, a
    // request that opens no team runs on one thread.
    const int running = team ? threading::detail::team_threads().members() : 0;
    const int smallest = team ? std::clamp(running, 1, largest) : (limited ? 1 : largest);
    if (!limited && allocated(smallest) <= kUncheckedBytes) return;
    const double thread_bytes = threading::new_thread_bytes();
    const auto starts_of = [&](int threads) {
        ThreadStarts starts;
        if (!team) return starts;
        starts.threads = threads < 2 ? 0 : std::max(0, threads - running);
        starts.bytes = double(starts.threads) * thread_bytes;
        return starts;
    };

    // A calling thread whose arena could not be reserved yet will reserve
    // it once there is room: that room is part of the request's need.
    const double arena = limited && threading::thread_may_reserve_arena()
                             ? threading::detail::kArenaBytes
                             : 0.0;
    const bool reserves = states > 0 && state_bytes >= double(kMappedBlockBytes);
    // A later check of a call that opens no team, reserves nothing and whose
    // claim still holds its need (beyond what the call has taken of it
    // since) reads nothing again: the call's first check found that room,
    // and it is claimed.
    if (limited && claim && claim->noted && !team && !reserves &&
        claim->reservation.low == 0 && allocated(1) + arena <= claim->outstanding()) {
        claim->team_cap = 1;
        return;
    }
    // The machine's available memory is read only for a request large enough
    // to need it, as without a limit: reading it costs more than a small
    // request takes.
    const bool read_available = allocated(largest) > kUncheckedBytes;

    threading::detail::ClaimRegistry& registry = threading::detail::claim_registry();
    std::unique_lock<std::mutex> lock(registry.mutex(), std::defer_lock);
    if (limited) lock.lock();
    // What the call reserved at an earlier check is room for this one, and
    // kept for it where it still holds its states (reserve_for_claim).
    const double own_reserved = claim ? double(claim->reservation.free_bytes()) : 0.0;
    // A small request that opens no team is weighed against a reading of
    // the room at most a millisecond old, taken since the library last
    // mapped anything (another call may reserve hundreds of MiB within that
    // millisecond), where that reading left it ample room (kSpareRoomFloor
    // beyond its need, more than anything but the user's own code maps in a
    // millisecond): near the limit, and for every other request, the room is
    // read afresh.
    const bool small = limited && !team && !read_available && !reserves;
    // What the room read from the system leaves this request: the call's own
    // reservation is room for it, what the others may still take is not.
    // Read under the registry's mutex, so only under a limit, both before
    // and after the room (ClaimRegistry::others_since_noted): a call maps a
    // block before it notes it taken, and notes it given back before it
    // unmaps it, so that a block another call maps or unmaps meanwhile is
    // counted once or twice, never missed.
    const auto beside = [&] { return own_reserved - registry.others_since_noted(claim); };
    const auto room_now = [&] {
        if (limited) registry.note_outstanding();
        if (small) {
            const std::optional<std::uint64_t> recent = recent_address_space_room();
            const double need = allocated(1) + arena + double(kSpareRoomFloor);
            const double left = recent ? double(*recent) + beside() : 0.0;
            if (recent && left >= need) {
                MemoryRoom found;
                found.address_space = std::uint64_t(left);
                return found;
            }
        }
        MemoryRoom found = memory_room(read_available || !limited);
        if (found.address_space) {
            const double left = double(*found.address_space) + (limited ? beside() : 0.0);
            found.address_space = left > 0.0 ? std::uint64_t(left) : 0;
        }
        return found;
    };
    MemoryRoom room = room_now();
    if (limited) {
        if (void (*observer)() = g_room_read_observer.load(std::memory_order_acquire)) observer();
    }
    // A refusal names both figures: the available memory is read for it.
    const auto named = [&](MemoryRoom found) {
        if (!found.available) found.available = memory_room(true).available;
        return found;
    };
    const auto fits = [&](int threads) {
        const double bytes = allocated(threads);
        const bool memory = !room.available || bytes <= double(*room.available);
        const bool space = !room.address_space || bytes + arena + starts_of(threads).bytes <=
                                                       double(*room.address_space);
        return memory && space;
    };
    // The spare blocks kept for the large buffers are room too: a request
    // that does not fit beside them has them handed back (LargeBlocks.h).
    if (!fits(smallest) && hand_back_spare_blocks()) room = room_now();
    // The need a refusal names is what the request takes from the room it
    // finds when it is made, its entry's allocations included.
    if (!fits(smallest))
        refuse_request(request,
                       allocated(smallest) + arena + kEntrySlackBytes +
                           (claim ? claim->entry_bytes : 0.0),
                       arena > 0.0 ? describe() + ", with " + format_bytes(arena) +
                                         " of address space for the calling thread's "
                                         "allocator arena"
                                   : describe(),
                       starts_of(smallest), named(room));
    if (!limited) return;
    // A team larger than the smallest takes at most an even share of the
    // room the call finds, between it, the calls in progress and one more:
    // calls made meanwhile by other threads find room too, where a first
    // call that took all it could for its team left them none. The k-th of
    // calls made at once then finds at least 1/k of the whole room.
    const auto claim_of = [&](int threads) {
        return allocated(threads) + arena + starts_of(threads).bytes;
    };
    const double team_room =
        room.address_space ? double(*room.address_space) / (2 + registry.other_calls(claim)) : 0.0;
    int threads = smallest;
    for (int t = largest; t > smallest && team; --t) {
        if (fits(t) && (!room.address_space || claim_of(t) <= team_room)) {
            threads = t;
            break;
        }
    }
    if (!claim) return;
    // The states are reserved at once, under the registry's mutex: a check
    // made meanwhile reads them in the process's size, and the claim counts
    // only the rest. The room read above held them; where it no longer does
    // (something else in the process mapped meanwhile), the call is refused
    // now rather than halfway.
    double reserved = 0.0;
    if (!reserves) {
        threading::detail::release_reservation(*claim);
    } else {
        const int done = reserve_for_claim(*claim, states, std::size_t(state_bytes));
        if (done == 0)
            refuse_request(request, allocated(threads) + arena + kEntrySlackBytes + claim->entry_bytes,
                           describe(), starts_of(threads), named(room_now()));
        if (done > 0) reserved = double(states) * state_bytes;
    }
    claim->bytes = claim_of(threads) - reserved;
    claim->taken.store(0.0, std::memory_order_relaxed);
    claim->team_cap = threads;
    registry.note(*claim);
}

}  // namespace Tavro3
