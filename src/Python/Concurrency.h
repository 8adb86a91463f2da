#pragma once
// How native calls share the interpreter: long calls run on the library's
// team threads while the caller waits with the GIL released, and stop on
// Ctrl-C; objects that several Python threads may use at
// once are serialised by a mutex that is always waited for with the GIL
// released, so a thread waiting for an object never blocks the one holding it.
//
// Lock order: an object's mutex first, then the GIL. A call that holds a mutex
// may take the GIL (the Ctrl-C check does); nobody waits for a mutex while
// holding the GIL.
#include <mutex>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/TeamDispatch.h"

namespace Tavro3 {
namespace PyOrmel {

// The cancellation check of native calls: takes the GIL briefly and runs the
// pending Python signal handlers; true when one of them raised (the error
// stays set for raise_cancelled).
bool python_signal_raised();

// The cancellation check for a call made on the calling thread: the signal
// check on Python's main thread, none elsewhere, where Python runs no signal
// handlers and the check could never say stop (waking the waiting thread to
// ask it only takes a CPU from the team). Needs the GIL.
CancellationCheck signal_check_of_this_thread();

// Raises the Python error that stopped a cancelled call, KeyboardInterrupt
// when none is pending. Needs the GIL.
[[noreturn]] void raise_cancelled();

// Holds one or two object mutexes while the calling thread keeps the GIL.
// When a mutex is busy, the GIL is released while waiting for it.
class ObjectLock {
public:
    explicit ObjectLock(std::mutex& a);
    ObjectLock(std::mutex& a, std::mutex& b);
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    std::unique_lock<std::mutex> first_;
    std::unique_lock<std::mutex> second_;
};

// Runs `work` on one of the library's team threads (TeamDispatch.h) while the
// calling thread waits with the GIL released, stoppable by Ctrl-C through
// `check` (signal_check_of_this_thread(), taken before the GIL was released):
// the waiting thread runs the pending signal handlers, and when one raises,
// the work ends and the Python error (KeyboardInterrupt) is raised. What
// `work` throws is thrown here. `work` must not touch any Python object and
// must return a native value.
// `qubits`, when given, is the most qubits of any state the work uses: work on
// small states stays on the calling thread.
template <class Work>
auto run_on_team(Work&& work, CancellationCheck check, int qubits = -1) -> decltype(work()) {
    std::optional<decltype(work())> result;
    threading::run_on_team_thread([&] { result.emplace(std::forward<Work>(work)()); }, check,
                                  qubits);
    return std::move(*result);
}

// run_on_team() with the GIL released while holding `mutex`; `qubits()`, asked
// while holding it, gives the most qubits of any state the work uses.
template <class Qubits, class Work>
auto run_released(std::mutex& mutex, Qubits&& qubits, Work&& work) -> decltype(work()) {
    const CancellationCheck check = signal_check_of_this_thread();
    try {
        pybind11::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex);
        return run_on_team(std::forward<Work>(work), check, qubits());
    } catch (const Cancelled&) {
        raise_cancelled();
    }
}

// The same for work that needs no object lock (it runs on copies).
template <class Qubits, class Work>
auto run_released(Qubits&& qubits, Work&& work) -> decltype(work()) {
    const CancellationCheck check = signal_check_of_this_thread();
    try {
        pybind11::gil_scoped_release release;
        return run_on_team(std::forward<Work>(work), check, qubits());
    } catch (const Cancelled&) {
        raise_cancelled();
    }
}

}  // namespace PyOrmel
}  // namespace Tavro3
