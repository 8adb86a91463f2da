// Ctrl-C checks and object locks of pytavro3.ormel (see Concurrency.h).
#include "Concurrency.h"

#include <Python.h>

namespace py = pybind11;

namespace Tavro3 {
namespace PyOrmel {

bool python_signal_raised() {
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

CancellationCheck signal_check_of_this_thread() {
    const py::object main = py::module_::import("threading").attr("main_thread")();
    const bool on_main = main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
    return on_main ? &python_signal_raised : nullptr;
}

void raise_cancelled() {
    if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

ObjectLock::ObjectLock(std::mutex& a) : first_(a, std::defer_lock) {
    if (first_.try_lock()) return;
    py::gil_scoped_release release;
    first_.lock();
}

ObjectLock::ObjectLock(std::mutex& a, std::mutex& b) : first_(a, std::defer_lock) {
    if (&a == &b) {
        if (first_.try_lock()) return;
        py::gil_scoped_release release;
        first_.lock();
        return;
    }
    second_ = std::unique_lock<std::mutex>(b, std::defer_lock);
    if (std::try_lock(first_, second_) == -1) return;
    py::gil_scoped_release release;
    std::lock(first_, second_);
}

}  // namespace PyOrmel
}  // namespace Tavro3
