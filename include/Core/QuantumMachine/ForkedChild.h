#pragma once
// Whether this process is a child forked after the library had started
// threads: its own team threads (TeamDispatch.h) or an OpenMP team.
//
// A forked child holds a copy of the OpenMP runtime's pools without their
// threads: a region of two or more threads opened on a thread whose pool was
// copied waits forever for threads that do not exist, and the library's team
// threads are gone too. In such a child every call runs on the calling thread
// and every loop on one thread (regions of one thread never touch the pool).
// A process pool already spreads its work over the children.
//
// Header-only, like the policy that reads it.
#include <atomic>

#include "Core/QuantumMachine/ProcessLocks.h"

namespace Tavro3::threading::detail {

inline std::atomic<bool> g_forked_child{false};
inline std::atomic<bool> g_mark_children{false};

inline void mark_forked_child(void*) {
    if (g_mark_children.load(std::memory_order_relaxed))
        g_forked_child.store(true, std::memory_order_relaxed);
}

// The note among the fork handlers' steps (ProcessLocks.h), registered as
// each shared object that holds a copy of the mark loads.
[[maybe_unused]] inline const bool g_mark_registered = [] {
    process_locks::ProcessLock note;
    note.rank = process_locks::Rank::kChildNotes;
    note.reset_in_child = &mark_forked_child;
    process_locks::register_lock(note);
    return true;
}();

// Marks every child forked from now on (later calls do nothing). Called
// before the library starts a thread or opens a team.
inline void mark_children_of_forks() { g_mark_children.store(true, std::memory_order_seq_cst); }

inline bool in_forked_child() { return g_forked_child.load(std::memory_order_relaxed); }

}  // namespace Tavro3::threading::detail
