#pragma once
// How native calls share the interpreter: long calls run on the library's
// team threads while the caller waits with the GIL released, and stop on
// Ctrl-C; objects that several Python threads may use at
// once are serialised by a mutex that is always waited for with the GIL
// released, so a thread waiting for an object never blocks the one holding it,
// and on Python's main thread the wait stops on Ctrl-C as the call would.
//
// Lock order: an object's mutex first, then the GIL. A call that holds a mutex
// may take the GIL (the Ctrl-C check does); nobody waits for a mutex while
// holding the GIL.
#include <cxxabi.h>

#include <mutex>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/TeamDispatch.h"
#include "ReleasedGil.h"

namespace Tavro3 {
namespace PyOrmel {

// The cancellation check of native calls: takes the GIL briefly and runs the
// pending Python signal handlers; true when one of them raised (the error
// stays set for raise_cancelled).
bool python_signal_raised();

// The cancellation check for a call made on the calling thread: the signal
// check on Python's main thread; elsewhere, where Python runs no signal
// handlers, interpreter_exiting() (ReleasedGil.h), so that calls of daemon
// threads stop once the interpreter finalizes, after the exit handlers. Needs
// the GIL.
CancellationCheck signal_check_of_this_thread();

// Gives back every object mutex the calling thread holds, then parks it for
// good (ReleasedGil.h).
[[noreturn]] void release_held_objects_and_park();

// Raises the Python error that stopped a cancelled call, KeyboardInterrupt
// when none is pending. Needs the GIL.
[[noreturn]] void raise_cancelled();

// Runs `call`, which holds the GIL and may run Python code, and so give the
// GIL up and take it back. Once the interpreter finalizes, taking it back
// ends any thread but the finalizing one on the spot, by a forced unwinding
// that would release the call's Python objects without the GIL (a crash): such
// a thread instead gives back the object mutexes it holds and parks for good,
// as a thread leaving a released-GIL stretch does. `call` must use the C API
// only, holding no C++ owner of a Python reference, since the unwinding runs
// up to this frame.
template <class Call>
auto run_python_code(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (abi::__forced_unwind&) {
        release_held_objects_and_park();
    }
}

// The class the Python user knows an object mutex by in errors: every one the
// module takes is the request lock of an Ormel's parameter (a ParamExpression
// over that parameter takes the Ormel's).
constexpr const char* kObjectClass = "Ormel";

// Throws std::runtime_error (RuntimeError) when the calling thread holds
// `mutex` already: code that runs inside a call in progress on the object (a
// signal handler run by the call's Ctrl-C check) would otherwise wait for its
// own thread for ever.
void refuse_reentry(const std::timed_mutex& mutex);

// Holds one or two object mutexes while the calling thread keeps the GIL.
// When a mutex is busy, the GIL is released while waiting for it, and on
// Python's main thread Ctrl-C stops the wait (the Python error is raised, the
// mutexes untouched). Refuses re-entry (refuse_reentry). On the thread
// finalizing the interpreter the wait ends at exit_wait_end() (ReleasedGil.h)
// with std::runtime_error (RuntimeError): the object is held by another
// thread's call that has not stopped for the exit, and may never stop.
class ObjectLock {
public:
    explicit ObjectLock(std::timed_mutex& a);
    ObjectLock(std::timed_mutex& a, std::timed_mutex& b);
    ~ObjectLock();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    std::timed_mutex* first_ = nullptr;
    std::timed_mutex* second_ = nullptr;
};

// Holds an object mutex, taken with the GIL released by `released`: waits for
// it asking `check` now and then, and throws Cancelled once it says stop (the
// mutex untouched). Refuses re-entry (refuse_reentry). The thread finalizing
// the interpreter waits as ObjectLock does there.
class ReleasedObjectLock {
public:
    ReleasedObjectLock(std::timed_mutex& mutex, CancellationCheck check,
                       const ReleasedGil& released);
    ~ReleasedObjectLock();
    ReleasedObjectLock(const ReleasedObjectLock&) = delete;
    ReleasedObjectLock& operator=(const ReleasedObjectLock&) = delete;

private:
    std::timed_mutex& mutex_;
};

// Runs `work` on one of the library's team threads (TeamDispatch.h) while the
// calling thread waits with the GIL released, stoppable by Ctrl-C through
// `check` (signal_check_of_this_thread(), taken before the GIL was released):
// the waiting thread runs the pending signal handlers, and when one raises,
// the work ends and the Python error (KeyboardInterrupt) is raised. What
// `work` throws is thrown here. `work` must not touch any Python object and
// must return a native value.
// `qubits`, when given, is the most qubits of any state the work uses: work on
// small states stays on the calling thread. The thread finalizing the
// interpreter (`finalizing_thread`) never waits for a team thread: while
// every one has work, calls that may never end now, it runs the work itself.
template <class Work>
auto run_on_team(Work&& work, CancellationCheck check, int qubits, bool finalizing_thread)
    -> decltype(work()) {
    std::optional<decltype(work())> result;
    threading::run_on_team_thread([&] { result.emplace(std::forward<Work>(work)()); }, check,
                                  qubits, !finalizing_thread);
    return std::move(*result);
}

// run_on_team() with the GIL released while holding `mutex`; `qubits()`, asked
// while holding it, gives the most qubits of any state the work uses. The wait
// for the mutex is stoppable as the work is, and the mutex is given back
// before the GIL is taken again.
template <class Qubits, class Work>
auto run_released(std::timed_mutex& mutex, Qubits&& qubits, Work&& work) -> decltype(work()) {
    const CancellationCheck check = signal_check_of_this_thread();
    try {
        ReleasedGil release;
        ReleasedObjectLock lock(mutex, check, release);
        return run_on_team(std::forward<Work>(work), check, qubits(), release.finalizing_thread());
    } catch (const Cancelled&) {
        raise_cancelled();
    }
}

// The same for work that needs no object lock (it runs on copies).
template <class Qubits, class Work>
auto run_released(Qubits&& qubits, Work&& work) -> decltype(work()) {
    const CancellationCheck check = signal_check_of_this_thread();
    try {
        ReleasedGil release;
        return run_on_team(std::forward<Work>(work), check, qubits(), release.finalizing_thread());
    } catch (const Cancelled&) {
        raise_cancelled();
    }
}

}  // namespace PyOrmel
}  // namespace Tavro3
