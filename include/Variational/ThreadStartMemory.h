#pragma once
// The address space that the threads a request starts take, so that the
// memory checks can weigh it against an address-space limit before the
// request starts them.
//
// Under such a limit (RLIMIT_AS, as batch schedulers set it), a new thread
// takes its stack and, when it first allocates, the C library allocator's
// arena for it: 64 MiB of address space on 64-bit systems, of which it
// touches little. A team of 8 threads took 576 MiB (8 MiB stacks) on its
// first request; counted as no memory, it left a 22-qubit gradient (128.6
// MiB) to fail on an allocation halfway at rooms up to 4 times its claim, and
// to end the process where a thread could not start at all.
#include "Variational/MemoryBudget.h"

namespace Tavro3 {

// The address space one new thread of the library's takes: the largest stack
// a library thread gets (its OpenMP threads' stack, OMP_STACKSIZE or
// GOMP_STACKSIZE when set, the system's default otherwise; at least the 8 MiB
// of a team thread), its guard page and one allocator arena.
double new_thread_bytes();

// The threads that a request on states of `qubits` qubits may start and the
// address space they take: the largest team its calling thread can have
// (threading::largest_team), less the library's team threads that run now.
// None without an address-space limit, the one figure this address space is
// weighed against, and where the request opens no team: with a team of one
// thread, in a child forked after the library started threads, and on states
// of at most the idle serial limit's amplitudes, whose work stays on the
// calling thread.
// Threads that ended since (a team the load made smaller) are counted again,
// although the process may keep their stacks and arenas for new ones.
ThreadStarts thread_starts_for(int qubits);

}  // namespace Tavro3
