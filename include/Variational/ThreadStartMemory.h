#pragma once
// The memory check of requests that may open a team of threads: under an
// address-space limit it sizes the team to the room the request's own
// allocations leave, instead of refusing a request that fits on fewer
// threads.
//
// Under such a limit (RLIMIT_AS, as batch schedulers set it), a new thread
// takes its stack and, when it first allocates, the C library allocator's
// arena for it: 64 MiB of address space on 64-bit systems, of which it
// touches little (Core/QuantumMachine/AddressSpace.h). A team of 8 threads
// took 576 MiB on its first request: counted as no memory, it left a 22-qubit
// gradient (128.6 MiB) to fail on an allocation halfway; counted in full and
// refused, it refused 16-qubit requests of 2 MiB at 300 MiB of room.
#include <functional>
#include <string>

#include "Variational/MemoryBudget.h"

namespace Tavro3 {

// Address space a request may take beyond what it allocates once checked:
// the page the allocator adds to each large block and the growth of its heap
// in steps of its top pad (128 KiB) while small blocks come and go.
constexpr double kAllocatorSlackBytes = 512.0 * 1024;

// Address space a request takes before its check: a call from Python
// converts its arguments first. Counted in the need a refusal names, so that
// a room of that figure, found when the request is made, holds the request.
constexpr double kEntrySlackBytes = 512.0 * 1024;

// Weighs a request on states of `qubits` qubits (-1: not known) that
// allocates `bytes_for(team)` when its team has `team` threads (the
// per-thread scratch of its passes grows with the team), plus
// kAllocatorSlackBytes, against what the process can get; a refusal's need
// adds kEntrySlackBytes and what the call's entry noted it converted beyond
// that (its claim's entry_bytes: large parameter values).
//
// Without an address-space limit: the request with the largest team its
// calling thread can have (threading::largest_team) is checked as
// check_memory_for does. Under one, the room is the address-space room less
// what the other calls in progress have claimed and not yet mapped
// (CallClaims.h), and the team is sized to it: the request gets the largest
// team whose new threads (those beyond the library's team threads that run
// now: a team of T threads starts T less those, the team thread that runs a
// call from Python included, and a team of one starts none) fit with their
// address space (threading::new_thread_bytes) beside its allocations, down to
// the threads that run, or the calling thread alone. A team larger than that takes no
// more than an even share of the room between the request, the calls in
// progress and one call more, so that calls made at once all find room. It
// is refused only when it does not fit on those, with the spare blocks of
// the large buffers handed back (Core/QuantumMachine/LargeBlocks.h):
// "<request> : needs <bytes> (<held>), but the process can get only ...",
// `describe()` giving <held>.
// The request's claim (its allocations and its new threads' address space)
// and its team are noted on the calling thread's call (threading::CallClaim)
// until the call ends; a later check of the same call replaces them.
// Requests that open no team (a team of one thread, a child forked after the
// library started threads, states of at most the idle serial limit's
// amplitudes, whose work stays on the calling thread) are weighed on one
// thread; without an address-space limit, only when they take more than
// kUncheckedBytes. Under a limit every request is weighed and claims its
// room, as small ones add up when calls run at once.
// `states` of `state_bytes` each: the request's state vectors, part of its
// allocations, each a large block mapped on its own (LargeBlocks.h) by the
// calling thread or the team thread that runs its work. Under a limit, when
// it is let through, their address space is reserved for the call
// (reserve_for_claim): nothing else in the process, another call or the
// arena or stack of a thread started meanwhile, can take that room, which
// the call's blocks then take in place. The claim counts the rest, and as the
// call starts its threads and maps its other large blocks (or takes them from
// the spares), what it does not hold yet (Claim::outstanding). So every byte
// is weighed once: what a call has mapped or reserved is in the process's
// size, which the room is read from, and no longer in its claim. A small
// request may be weighed against a room reading up to a millisecond old
// (recent_address_space_room), never one from before the library last
// mapped anything.
void check_team_memory(const char* request, int qubits,
                       const std::function<double(int team)>& bytes_for,
                       const std::function<std::string()>& describe, int states = 0,
                       double state_bytes = 0.0);

namespace internal {
// Calls `observer` (null: none) in every check under a limit once it has
// read the room, before it weighs the request against it.
void set_room_read_observer_for_testing(void (*observer)());
}  // namespace internal

}  // namespace Tavro3
