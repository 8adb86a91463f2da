#pragma once
// What the calls in progress have claimed of the address space, and the team
// each of them may have, under an address-space limit (AddressSpace.h).
//
// A call's memory check weighs what the call allocates, and the threads it
// may start, against the room that the address-space limit leaves less what
// the other calls in progress have claimed and not yet taken, and notes its
// own claim here until the call ends: two calls that each fit alone but not
// together are not both let through. Each byte is weighed once: the room is
// read from the process's size, which holds what the calls have mapped, so a
// claim weighs only the rest. A call's states are reserved for it when its
// check lets it through (ClaimReservation, mapped without access: in the
// size, out of its claim); the threads it starts count as taken once their
// stacks and arenas are mapped, and so does every other large block its
// threads map while the block is held (Claim::taken). Nothing else in the
// process, a call checked later or the arena or stack of a thread started
// meanwhile, can then take a call's states from it: each call runs, or is
// refused up front. The check also sizes the call's team: it starts only
// the threads whose stacks and arenas fit beside what the call allocates,
// down to the calling thread alone, within an even share of the room between
// the call, the others in progress and one more (so that calls made at once
// all find room), and notes that size as the call's team cap, which the
// thread policy's team never exceeds (ThreadPolicy.h).
//
// A claim belongs to a call scope (CallClaim) opened on the calling thread
// for the call's duration; a team thread running the call's work adopts its
// caller's claim (AdoptedClaim). Scopes opened inside an open one join it, so
// a call's later checks (made when they know more) replace its claim instead
// of adding to it. Without a limit nothing is noted.
//
// Every thread the library starts outside such a sized team (a team thread,
// the threads of a team that grows) starts only where its address space fits
// beside every claim but the calling thread's own (new_threads_that_fit): a
// thread that cannot get its stack and thread-local data ends the process.
//
// A child forked at any moment starts with the registry empty and its mutex
// free: the mutex is one of the process-wide locks (ProcessLocks.h), held
// across the fork so that the list is whole, and the list is emptied in the
// child. The claims noted then are those of calls made by the parent's
// threads, which the child does not have.
//
// Header-only, like the policy that uses it, but for the registry, its
// registration and the calling thread's claim (CallClaims.cpp).
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "Core/QuantumMachine/AddressSpace.h"

namespace Tavro3::threading {

// The address space reserved for a call's states when its check lets it
// through: mapped without access (PROT_NONE), so that it is part of the
// process's size and nothing else in the process (another call, the arena
// or stack of a thread started meanwhile) can map it, and handed out to the
// call's states in place (LargeBlocks.h): only blocks of a state's length
// are taken from it, so that smaller blocks made and freed meanwhile cannot
// split it into pieces no state fits. A few free ranges inside the span
// first reserved; a block of the call's freed inside that span goes back to
// them.
struct ClaimReservation {
    static constexpr int kRanges = 8;
    struct Range {
        std::uintptr_t start = 0;
        std::size_t length = 0;
    };
    std::mutex mutex;
    std::uintptr_t low = 0, high = 0;  // the span reserved; empty: none
    std::size_t block = 0;  // the length of each state's block, the only one taken from it
    Range ranges[kRanges];

    // The bytes of the free ranges.
    std::size_t free_bytes() {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t sum = 0;
        for (const Range& range : ranges) sum += range.length;
        return sum;
    }
};

// One call's claim, linked into the registry while it is noted.
struct Claim {
    // Address space the call may take beyond its reservation when it was
    // checked, its new threads' included.
    double bytes = 0.0;
    // What of `bytes` the call has taken since: the stacks and arenas of the
    // threads it started, and the large blocks outside its reservation that
    // its threads mapped (or took from the spares) and hold. Those are part
    // of the process's size, which every room is read from, so a claim
    // weighs only what it has not taken yet.
    std::atomic<double> taken{0.0};
    int team_cap = 0;    // the most threads its team may have; 0: no cap
    // Under the registry's mutex: what it might still take when a check
    // began reading the room (ClaimRegistry::note_outstanding).
    double seen = 0.0;
    double entry_bytes = 0.0;  // what its entry converted before its checks (in the room they read)
    bool noted = false;  // in the registry
    Claim* previous = nullptr;
    Claim* next = nullptr;
    ClaimReservation reservation;

    // Notes `more` bytes taken (less, when negative: a block given back),
    // never below none: a block the call gives back that it did not map
    // leaves the claim whole, as it was weighed. Called after the mapping
    // has advanced the mapping generation, so that a check that finds the
    // claim smaller finds the room reading of before that mapping outdated.
    void add_taken(double more) {
        double was = taken.load(std::memory_order_relaxed);
        double now;
        do {
            now = was + more > 0.0 ? was + more : 0.0;
        } while (!taken.compare_exchange_weak(was, now, std::memory_order_release,
                                              std::memory_order_relaxed));
    }

    // What the call may still take beyond its reservation.
    double outstanding() const {
        const double left = bytes - taken.load(std::memory_order_acquire);
        return left > 0.0 ? left : 0.0;
    }
};

namespace detail {

// Hands back what is left of the claim's reservation (LargeBlocks.cpp): when
// its call ends or checks again. Without a reservation, nothing.
void release_reservation(Claim& claim) noexcept;
// In a child just forked: the same, its mutex made anew.
void drop_reservation_in_forked_child(Claim& claim) noexcept;

// The claims noted, in a list threaded through the claims themselves: noting
// and forgetting one allocates nothing.
class ClaimRegistry {
public:
    std::mutex& mutex() { return mutex_; }

    // Under the mutex: notes `claim` (once).
    void note(Claim& claim) {
        if (claim.noted) return;
        claim.previous = nullptr;
        claim.next = head_;
        if (head_) head_->previous = &claim;
        head_ = &claim;
        claim.noted = true;
    }

    // Under the mutex.
    void forget(Claim& claim) {
        if (!claim.noted) return;
        if (claim.previous) claim.previous->next = claim.next;
        else head_ = claim.next;
        if (claim.next) claim.next->previous = claim.previous;
        claim.noted = false;
    }

    // Under the mutex, before the room is read: notes what each claim might
    // still take now beyond what is mapped already (its reservation, the
    // threads it started), which the room read from the process's size
    // counts; others_since_noted weighs it once the room is read.
    void note_outstanding() {
        for (Claim* c = head_; c; c = c->next) c->seen = c->outstanding();
    }

    // Under the mutex, after note_outstanding and a reading of the room:
    // what every noted claim but `mine` might still take, the larger of
    // what it might take then and now for each. A call maps a block before
    // it notes it taken, so a block mapped after the claims were noted is
    // in the room read or in what they might take then; and it gives a
    // block back before it unmaps it, so a block unmapped before the room
    // was read is in what they might take now. Either way the block is
    // weighed, where the claims read once, before the room or after it,
    // would miss one or the other.
    double others_since_noted(const Claim* mine) const {
        double sum = 0.0;
        for (const Claim* c = head_; c; c = c->next) {
            if (c == mine) continue;
            const double now = c->outstanding();
            sum += now > c->seen ? now : c->seen;
        }
        return sum;
    }

    // Under the mutex: how many claims but `mine` are noted.
    int other_calls(const Claim* mine) const {
        int count = 0;
        for (const Claim* c = head_; c; c = c->next)
            if (c != mine) ++count;
        return count;
    }

    // In a child just forked, whose only thread is the one that forked: a
    // new mutex (the parent's was held by that thread through the fork), and
    // no claims, as no call of the parent's goes on in the child. Each claim
    // is marked as not noted, so that a call of the forking thread's that
    // ends in the child does not unlink it from a list it is not in.
    void reset_in_forked_child() {
        for (Claim* c = head_; c;) {
            Claim* next = c->next;
            // The child's copies of the reservations are handed back.
            drop_reservation_in_forked_child(*c);
            c->noted = false;
            c->previous = c->next = nullptr;
            c = next;
        }
        head_ = nullptr;
        new (&mutex_) std::mutex;
    }

private:
    std::mutex mutex_;
    Claim* head_ = nullptr;
};

// The one registry of the process, and the claim of the call the calling
// thread makes or runs (null outside one). Defined out of line, in the
// library, so that the Python modules, which keep their inline functions to
// themselves, share them with it.
ClaimRegistry& claim_registry();
Claim*& claim_of_this_thread();

// Advanced each time the library maps address space: a large block, a
// call's reservation, the stacks and arenas of the threads it starts. A
// reading of the room taken at an earlier generation misses that mapping
// (recent_address_space_room, LargeBlocks.h).
std::atomic<std::uint64_t>& mapping_generation();
inline void note_mapping() { mapping_generation().fetch_add(1, std::memory_order_acq_rel); }

}  // namespace detail

// The scope of a call: opens its claim on the calling thread, or joins the
// one open there already.
class CallClaim {
public:
    CallClaim() : owner_(detail::claim_of_this_thread() == nullptr) {
        if (owner_) detail::claim_of_this_thread() = &claim_;
    }
    ~CallClaim() {
        if (!owner_) return;
        detail::claim_of_this_thread() = nullptr;
        detail::release_reservation(claim_);
        if (claim_.noted) {
            detail::ClaimRegistry& registry = detail::claim_registry();
            std::lock_guard<std::mutex> lock(registry.mutex());
            registry.forget(claim_);
        }
    }
    CallClaim(const CallClaim&) = delete;
    CallClaim& operator=(const CallClaim&) = delete;

private:
    Claim claim_;
    bool owner_;
};

// Makes `claim` (a caller's, or null) the calling thread's for the scope's
// lifetime: a team thread running that caller's work.
class AdoptedClaim {
public:
    explicit AdoptedClaim(Claim* claim) : saved_(detail::claim_of_this_thread()) {
        detail::claim_of_this_thread() = claim;
    }
    ~AdoptedClaim() { detail::claim_of_this_thread() = saved_; }
    AdoptedClaim(const AdoptedClaim&) = delete;
    AdoptedClaim& operator=(const AdoptedClaim&) = delete;

private:
    Claim* saved_;
};

// The team cap of the calling thread's call; 0 when it has none.
inline int claimed_team_cap() {
    const Claim* claim = detail::claim_of_this_thread();
    return claim ? claim->team_cap : 0;
}

// How many of `wanted` new threads fit in the address-space room beside what
// the calls in progress other than the calling thread's have claimed (the
// calling thread's call counted its own threads when it sized its team):
// every one without a limit.
inline int new_threads_that_fit(int wanted) {
    if (wanted < 1 || !address_space_limited()) return wanted < 0 ? 0 : wanted;
    detail::ClaimRegistry& registry = detail::claim_registry();
    std::lock_guard<std::mutex> lock(registry.mutex());
    // The claims around the room (see ClaimRegistry::others_since_noted).
    registry.note_outstanding();
    const std::optional<std::uint64_t> room = address_space_room();
    if (!room) return wanted;
    const double others = registry.others_since_noted(detail::claim_of_this_thread());
    const double left = double(*room) - others;
    if (left <= 0.0) return 0;
    const double fit = std::floor(left / new_thread_bytes());
    return fit < double(wanted) ? static_cast<int>(fit) : wanted;
}

}  // namespace Tavro3::threading
