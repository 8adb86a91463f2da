// The GIL release that parks threads leaving a call while the interpreter
// finalizes (see ReleasedGil.h).
#include "ReleasedGil.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "Core/QuantumMachine/ProcessLocks.h"

namespace Tavro3 {
namespace PyOrmel {

namespace {

struct ExitGate {
    std::mutex mutex;
    std::condition_variable left;
    std::atomic<bool> finalized{false};  // set when the exiting thread starts to wait
    int inside = 0;                      // threads with the GIL released, neither back nor parked
    bool registered = false;             // under the GIL
    // The end of the exit's wait for calls, once it has started.
    std::optional<std::chrono::steady_clock::time_point> wait_end;
};

// Never destroyed: parked threads and the exit functions may use it while
// the process ends.
ExitGate* g_gate = new ExitGate;

ExitGate& gate() { return *g_gate; }

// The gate's mutex is a process-wide lock (ProcessLocks.h), held across a
// fork; no thread holds it while it waits for the GIL. A forked child has
// none of the parent's other threads: it starts with a fresh gate, still
// registered (the interpreter's list of exit functions is copied too).
void lock_gate(void*) { g_gate->mutex.lock(); }
void unlock_gate(void*) { g_gate->mutex.unlock(); }
void fresh_gate_in_child(void*) {
    g_gate = new ExitGate;
    g_gate->registered = true;
}

// The end of the exit's wait for calls, which starts now when it has not
// started yet. Needs the gate's mutex.
std::chrono::steady_clock::time_point wait_end(ExitGate& g) {
    if (!g.wait_end) g.wait_end = std::chrono::steady_clock::now() + kLeaveLimit;
    return *g.wait_end;
}

// Waits until no thread is inside a call, at most until the end of the
// exit's wait (kLeaveLimit after a __del__ first waited for an object busy in
// a call, if one did); true when calls remain.
bool wait_for_calls() {
    ExitGate& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    g.finalized.store(true);
    return !g.left.wait_until(lock, wait_end(g), [&g] { return g.inside == 0; });
}

// Run by exit() before the static objects are destroyed: ends the process at
// once, with its status, while a call is still in progress.
void end_if_calls_remain(int status, void*) {
    ExitGate& g = gate();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (g.inside == 0) return;
    }
    std::fflush(nullptr);
    _exit(status);
}

// Run by the finalizing thread at the end of finalization, when no Python
// code runs any more and before exit() destroys the static objects.
void wait_at_finalization() {
    // Registered last, it runs first in exit().
    if (wait_for_calls()) on_exit(&end_if_calls_remain, nullptr);
}

// Where the interpreter's list of exit functions is full: the same wait, run
// by exit() itself.
void wait_at_exit(int status, void*) {
    if (!wait_for_calls()) return;
    std::fflush(nullptr);
    _exit(status);
}

// Needs the GIL.
void register_gate() {
    ExitGate& g = gate();
    if (g.registered) return;
    g.registered = true;
    process_locks::ProcessLock lock;
    lock.rank = process_locks::Rank::kPythonExitGate;
    lock.lock = &lock_gate;
    lock.unlock = &unlock_gate;
    lock.reset_in_child = &fresh_gate_in_child;
    process_locks::register_lock(lock);
    if (Py_AtExit(&wait_at_finalization) != 0) on_exit(&wait_at_exit, nullptr);
}

}  // namespace

void park() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

std::chrono::steady_clock::time_point exit_wait_end() {
    ExitGate& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    return wait_end(g);
}

bool interpreter_exiting() {
    return _Py_IsFinalizing() != 0 || gate().finalized.load(std::memory_order_relaxed);
}

bool finalizing_on_this_thread() { return _Py_IsFinalizing() != 0; }

ReleasedGil::ReleasedGil() : finalizing_thread_(finalizing_on_this_thread()) {
    register_gate();
    ExitGate& g = gate();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        ++g.inside;
    }
    state_ = PyEval_SaveThread();
}

ReleasedGil::~ReleasedGil() {
    if (!finalizing_thread_ && interpreter_exiting()) leave_and_park();
    try {
        PyEval_RestoreThread(state_);
    } catch (...) {
        // The interpreter started to finalize after the check above and ends
        // the thread (a forced unwinding, the only thing that leaves
        // PyEval_RestoreThread): it parks instead, so that the unwinding never
        // leaves this destructor. The handler binds no reference: a forced
        // unwinding carries no exception object.
        leave_and_park();
    }
    ExitGate& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (--g.inside == 0) g.left.notify_all();
}

void ReleasedGil::unlock_when_parking(std::timed_mutex* mutex) {
    held_[held_[0] ? 1 : 0] = mutex;
}

void ReleasedGil::leave_and_park() {
    for (std::timed_mutex* held : held_)
        if (held) held->unlock();
    ExitGate& g = gate();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (--g.inside == 0) g.left.notify_all();
    }
    park();
}

}  // namespace PyOrmel
}  // namespace Tavro3
