#pragma once
// Short calls that walk or copy a whole circuit with the GIL held (the
// circuits are Python objects that any thread holding the GIL may change):
// they stop at their next per-gate check when Ctrl-C comes on the main
// thread, instead of running to their end. Header-only: the core and ormel
// modules both use it.
#include <Python.h>

#include <utility>

#include <pybind11/pybind11.h>

#include "Core/QuantumCircuit/Cancellation.h"

namespace Tavro3 {
namespace PyOrmel {

// Runs the pending Python signal handlers; true when one of them raised (the
// error stays set). Needs the GIL; does nothing off the main thread.
inline bool signal_raised_holding_gil() { return PyErr_CheckSignals() != 0; }

// Runs `work` on the calling thread, stoppable by Ctrl-C: when a signal
// handler raises, the work ends with Cancelled and the handler's error
// (KeyboardInterrupt when none is set) is raised. Needs the GIL.
template <class Work>
decltype(auto) stoppable(Work&& work) {
    try {
        CancellationScope scope(&signal_raised_holding_gil);
        return std::forward<Work>(work)();
    } catch (const Cancelled&) {
        if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw pybind11::error_already_set();
    }
}

}  // namespace PyOrmel
}  // namespace Tavro3
