// The GIL release that parks threads leaving a call at interpreter exit (see
// ReleasedGil.h).
#include "ReleasedGil.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <thread>

namespace py = pybind11;

namespace Tavro3 {
namespace PyOrmel {

namespace {

// How long the exiting thread waits for the calls in progress to stop: they
// stop at their next cancellation check; the bound only keeps a call that
// checks too seldom from holding up the exit.
constexpr std::chrono::seconds kLeaveLimit{10};

struct ExitGate {
    std::mutex mutex;
    std::condition_variable left;
    std::atomic<bool> closed{false};
    std::thread::id exiting;  // the thread that closed it
    int inside = 0;           // threads with the GIL released, neither back nor parked
    bool registered = false;  // under the GIL
};

// Never destroyed: parked threads and the exit functions may use it while
// the process ends.
ExitGate* g_gate = new ExitGate;

ExitGate& gate() { return *g_gate; }

// A forked child has none of the parent's other threads, and the gate's mutex
// may have been copied held: it starts with a fresh gate, still registered
// (the atexit module's list is copied too).
void fresh_gate_in_child() {
    g_gate = new ExitGate;
    g_gate->registered = true;
}

// Run by exit() before the static objects are destroyed: ends the process at
// once, with its status, while a call is still in progress.
void end_if_calls_remain(int status, void*) {
    ExitGate& g = gate();
    bool remain = false;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        remain = g.inside > 0;
    }
    if (!remain) return;
    std::fflush(nullptr);
    _exit(status);
}

// Run by the atexit module, with the GIL, before finalization starts.
void close_gate() {
    ExitGate& g = gate();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.closed.store(true);
        g.exiting = std::this_thread::get_id();
    }
    PyThreadState* state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(g.mutex);
        g.left.wait_for(lock, kLeaveLimit, [&g] { return g.inside == 0; });
    }
    PyEval_RestoreThread(state);
    // Registered last, it runs first in exit().
    on_exit(&end_if_calls_remain, nullptr);
}

// Needs the GIL.
void register_gate() {
    ExitGate& g = gate();
    if (g.registered) return;
    g.registered = true;
    pthread_atfork(nullptr, nullptr, &fresh_gate_in_child);
    try {
        py::module_::import("atexit").attr("register")(py::cpp_function(&close_gate));
    } catch (const py::error_already_set&) {
        // An interpreter too far gone to import: it is already exiting.
    }
}

// Sleeps for good, with every signal blocked so that the exiting thread gets
// them.
[[noreturn]] void park() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

}  // namespace

bool interpreter_exiting() { return gate().closed.load(std::memory_order_relaxed); }

ReleasedGil::ReleasedGil() {
    register_gate();
    ExitGate& g = gate();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        ++g.inside;
    }
    state_ = PyEval_SaveThread();
}

ReleasedGil::~ReleasedGil() {
    ExitGate& g = gate();
    bool parking = false;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        parking = g.closed.load() && std::this_thread::get_id() != g.exiting;
        if (parking && --g.inside == 0) g.left.notify_all();
    }
    if (parking) {
        for (std::timed_mutex* held : held_)
            if (held) held->unlock();
        park();
    }
    PyEval_RestoreThread(state_);
    std::lock_guard<std::mutex> lock(g.mutex);
    if (--g.inside == 0) g.left.notify_all();
}

void ReleasedGil::unlock_when_parking(std::timed_mutex* mutex) {
    held_[held_[0] ? 1 : 0] = mutex;
}

}  // namespace PyOrmel
}  // namespace Tavro3
