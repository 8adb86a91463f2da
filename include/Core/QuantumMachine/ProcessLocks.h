#pragma once
// Every process-wide lock of the library, and the one set of fork handlers
// that makes a fork safe for all of them.
//
// A process forked while another of its threads holds a lock gets a copy of
// the lock held by a thread it does not have: its first use of the lock
// waits for ever. Each lock that any thread may take and that lives as long
// as the process (a static, or a singleton's member) is registered here
// under its rank. The fork handlers, installed as the library loads, take
// every registered lock in rank order before the fork, so the fork waits
// for any thread inside one; give them back in the parent after it, in the
// opposite order; and in the child make each one usable again, with
// whatever reset the state it guards needs there (the claims of calls that
// the parent's other threads made, say).
//
// The order, outer locks first: a thread that holds a lock of one rank takes
// only locks of later ranks, never one of an earlier rank, so that the
// handler never waits for a lock whose holder waits for one the handler
// already holds.
//   kCallClaims      the claims of the calls in progress (CallClaims.h);
//                    taken with no other registered lock held.
//   kFreeCpus        the free-CPU estimate (FreeCpus.h); its sample reads
//                    the team threads' CPU time under it,
//   kTeamThreads     hence after it (TeamThreads.h).
//   kGpuTable        the GPU table's process lock (src/GPUQVM/TableProcess.cpp).
//   kShotRecord      a noisy or sampled shot being recorded (QResult.cpp).
//   kUniqueNames     the default-name counters (UniqueName.cpp): every
//                    circuit and program constructor takes it, under
//                    whatever lock its caller holds, so it comes after
//                    every lock that code may hold while it builds one.
//   kPythonExitGate  the Python layer's registry of calls with the GIL
//                    released (src/Python/ReleasedGil.cpp); taken with no
//                    library lock held.
//   kChildNotes      no lock: what a child notes of itself (the random
//                    engines' fork generation, ForkedChild.h's mark) and
//                    the copies of the parent's spare blocks it hands back
//                    (LargeBlocks.cpp).
// The locks from kGpuTable on take no other lock while held; each guards a
// few instructions or a small allocation.
//
// None of them is held while its holder waits for the GIL or for another
// thread's work: Python's os.fork runs the handlers holding the GIL, and
// a holder waiting for it would hold the fork for ever.
//
// Not registered, as a child never takes them: each object's own mutexes
// (an expression's node store, the Python objects' call mutexes; a child
// may use only objects that no other thread was using at the fork), and the
// team dispatcher's mutex (TeamDispatch.cpp): every child forked once the
// dispatcher exists is marked (ForkedChild.h) and runs its calls on its own
// thread, never through the dispatcher. CallerTeams.h holds no lock: its
// slots are atomics.
//
// A lock added later gets a rank here (where it nests) and registers itself.
//
// What the library builds once and keeps follows a rule of the same kind: a
// table or singleton (a function-local static with a dynamic initialiser, a
// once-flag's work) is built as the library, or the module that holds it,
// loads, or it is constant-initialised. Built on first use, it would hold
// its guard while it is built, and a child forked meanwhile gets the guard
// copied held by a thread it does not have: the child waits for ever the
// first time it needs the table. A table added later follows the rule: keep
// its accessor, and call the accessor from a namespace-scope initialiser of
// its own source (or an inline variable, for a header's table), as
// GateType.cpp and FreeCpus.h do. Another source's initialiser may call the
// accessor, which builds what it returns; it must not read a namespace-scope
// object of another source, which may not be built yet, unless that object
// is initialised ahead of the others (PauliConstants.cpp).
// A value read from the process that it may change after the library loads
// (its CPU affinity) is read on first use without a guard (FirstReading.h).
// Built on first use by design:
//   - the team dispatcher (TeamDispatch.cpp), which starts threads: every
//     child forked from the moment a thread starts to make it is marked
//     (ForkedChild.h), and a marked child never asks for it;
//   - the CUDA compiler's kernel-launch stubs, each made on its kernel's
//     first launch: a child cannot use its parent's device in any case.
// Thread-local objects need nothing of this: each thread builds its own.
// tests/python/test_load_time_tables.py reads every guard of the built
// library once it has loaded: a table built on first use fails it.
#include <mutex>

namespace Tavro3::process_locks {

enum class Rank : int {
    kCallClaims,
    kFreeCpus,
    kTeamThreads,
    kGpuTable,
    kShotRecord,
    kUniqueNames,
    kPythonExitGate,
    kChildNotes,
};

// One registered lock: `lock` and `unlock` take and give it back (null for
// a note of the child alone); `reset_in_child` makes it usable in a child,
// where the forking thread holds it (and resets what it guards). Each gets
// `object`.
struct ProcessLock {
    Rank rank = Rank::kChildNotes;
    void* object = nullptr;
    void (*lock)(void*) = nullptr;
    void (*unlock)(void*) = nullptr;
    void (*reset_in_child)(void*) = nullptr;
};

// Registers `lock` once, as its object is made, before any thread can take
// it. Locks are made and registered as the library loads wherever they can
// be: a child forked while another thread was making one (a function-local
// static) would wait for ever for the making to end. A lock reached through
// a header's inline function is registered by every shared object that
// holds a copy of it. Registering takes the registry's own mutex, which the
// fork handler takes before every registered lock: never register while
// holding one.
void register_lock(const ProcessLock& lock);

// Registers a plain mutex that guards nothing a child must reset: held
// across the fork, and made anew in the child.
void register_mutex(Rank rank, std::mutex& mutex);

namespace detail {

// The registered locks, in the order of their registration (tests hold one
// while another thread forks).
int registered_count();
const ProcessLock& registered(int index);

}  // namespace detail

}  // namespace Tavro3::process_locks
