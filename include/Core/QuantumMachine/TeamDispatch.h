#pragma once
// The library's own threads, on which the parallel work of its callers runs.
//
// The OpenMP runtime gives every thread that opens a parallel region a pool of
// threads of its own, kept for as long as that thread lives. Once the pools of
// the process together hold more threads than it has CPUs, the runtime cuts
// its threads' spinning short and every region waits for its threads to be
// woken: a 16-qubit gradient request from a Python thread, after the main
// thread had made one, took 8 times as long as from the main thread (a region
// of 8 threads, 12 times as long once a second pool of 8 existed, and as fast
// as alone while both pools together stayed within the CPUs).
//
// So a caller hands its work to one of the library's team threads, which
// opens the regions, and sleeps until the work has ended (or a signal needs
// its check). The two wake each other through a socket, whose reader the
// kernel wakes on the CPU the writer is about to leave unless another is
// idle, and a team thread whose team has rested takes up the work on the
// caller's CPU, so that the team's threads keep their CPUs from call to call.
// One
// caller at a time always gets the first team thread, and so the same pool,
// whatever thread it calls from. Callers at
// the same time get a team thread each (up to the process's CPUs; a further
// caller waits for one) and share the free CPUs as the thread policy says;
// the team threads beyond the first end after kTeamThreadIdleMs without work,
// taking their pools with them, before a lone caller's team may grow back to
// every CPU (kCallerHoldMs).
//
// Work that opens no team runs on the calling thread: with an OpenMP maximum
// of one thread, on one CPU, under a binding that would put the team on the
// calling thread's place when that place is one CPU (PlaceBinding.h), on a
// team thread itself, in a child forked after
// the library started threads (ForkedChild.h), and on a state whose loops
// would all run on one thread if the work started now (stays_on_caller; the
// work then runs on one thread whatever it meets): handing such work over
// cost more than the work (a 4-qubit gradient took twice as long, its data
// then crossing to another core; 11 and 12 qubits 9% longer on a busy
// machine, where every hand-over waits for a core).
#include <functional>

#include "Core/QuantumCircuit/Cancellation.h"

namespace Tavro3::threading {

// How long a team thread other than the first waits for work before it ends.
constexpr long kTeamThreadIdleMs = 10;

// How long a waiting caller with a check sleeps at most between two checks
// when no signal wakes it.
constexpr long long kCallerCheckIntervalMs = 200;

// Runs `job` on one of the library's team threads, with the calling thread's
// OpenMP maximum, and returns once it has ended; what `job` throws is thrown
// here. With a `check`, the job is stoppable as in a CancellationScope opened
// with it: the calling thread asks `check` at once, then whenever a signal
// handler has run on it (a Ctrl-C) and at least every kCallerCheckIntervalMs
// while it waits, and once it has said stop, the job's next check_cancelled()
// throws Cancelled, and so does this call, even when the job ended first.
// While every team thread has work, the caller waits for one to be free,
// asking `check` at least every kCallerCheckIntervalMs, and throws Cancelled
// without running the job once it says stop; with `wait_for_team` false, it
// runs the job itself instead (a caller that must not wait for other calls,
// which may never end).
// Where the work stays on the calling thread (see above), it runs there in a
// CancellationScope of `check`, which is asked at once: a stop it says then
// throws Cancelled without running the job. `qubits`, when given, is the most qubits of
// any state the job works on.
void run_on_team_thread(const std::function<void()>& job, CancellationCheck check = nullptr,
                        int qubits = -1, bool wait_for_team = true);

// Whether work on a state of `qubits` qubits (-1: not known) runs on the
// calling thread: when no loop over it could take a team, with an OpenMP
// maximum of `wanted` threads on `cpus` CPUs of which `free` are free (0: not
// known) and whether the runtime's threads wait passively. Loops over at most
// every amplitude up to the idle serial limit never do; up to the serial
// limit, only when small loops share the team (ThreadPolicy.h), which the
// free CPUs decide; above it, whenever the team has two threads or more.
bool stays_on_caller(int qubits, int wanted, int cpus, int free, bool passive);

namespace internal {
// Sets the longest sleep of a waiting caller between two checks (0 or less:
// kCallerCheckIntervalMs again); for tests.
void set_caller_check_interval_for_testing(long long ms);
}  // namespace internal

}  // namespace Tavro3::threading
