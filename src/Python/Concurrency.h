#pragma once
// How native calls share the interpreter: long calls run with the GIL
// released and stop on Ctrl-C; objects that several Python threads may use at
// once are serialised by a mutex that is always waited for with the GIL
// released, so a thread waiting for an object never blocks the one holding it.
//
// Lock order: an object's mutex first, then the GIL. A call that holds a mutex
// may take the GIL (the Ctrl-C check does); nobody waits for a mutex while
// holding the GIL.
#include <mutex>
#include <utility>

#include <pybind11/pybind11.h>

#include "Core/QuantumCircuit/Cancellation.h"

namespace Tavro3 {
namespace PyOrmel {

// The cancellation check of native calls: takes the GIL briefly and runs the
// pending Python signal handlers; true when one of them raised (the error
// stays set for raise_cancelled).
bool python_signal_raised();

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

// Runs `work` with the GIL released while holding `mutex`, stoppable by
// Ctrl-C: a signal whose handler raises ends the work and the Python error
// (KeyboardInterrupt) is raised. `work` must not touch any Python object and
// must return a native value.
template <class Work>
auto run_released(std::mutex& mutex, Work&& work) -> decltype(work()) {
    try {
        pybind11::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex);
        CancellationScope scope(&python_signal_raised);
        return std::forward<Work>(work)();
    } catch (const Cancelled&) {
        raise_cancelled();
    }
}

// The same for work that needs no object lock (it runs on copies).
template <class Work>
auto run_released(Work&& work) -> decltype(work()) {
    try {
        pybind11::gil_scoped_release release;
        CancellationScope scope(&python_signal_raised);
        return std::forward<Work>(work)();
    } catch (const Cancelled&) {
        raise_cancelled();
    }
}

}  // namespace PyOrmel
}  // namespace Tavro3
