// Ctrl-C checks and object locks of pytavro3.ormel (see Concurrency.h).
#include "Concurrency.h"

#include <Python.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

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
    // The thread that finalizes the interpreter (running a __del__) is never
    // stopped by the exit, and imports may fail by then.
    if (finalizing_on_this_thread()) return &python_signal_raised;
    const py::object main = py::module_::import("threading").attr("main_thread")();
    const bool on_main = main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
    return on_main ? &python_signal_raised : &interpreter_exiting;
}

void raise_cancelled() {
    if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

namespace {

// How long a wait for a busy object sleeps at most between two checks: a
// signal does not wake a thread waiting for a mutex.
constexpr std::chrono::milliseconds kLockCheckInterval{100};

// The object mutexes the calling thread holds.
thread_local std::vector<const std::timed_mutex*> t_held;

void note_held(const std::timed_mutex& mutex) { t_held.push_back(&mutex); }

void note_released(const std::timed_mutex& mutex) {
    const auto it = std::find(t_held.rbegin(), t_held.rend(), &mutex);
    if (it != t_held.rend()) t_held.erase(std::next(it).base());
}

// Takes `mutex` with the GIL released, asking `check` (when given) at least
// every kLockCheckInterval; false when it said stop.
bool lock_stoppable(std::timed_mutex& mutex, CancellationCheck check) {
    if (!check) {
        mutex.lock();
        return true;
    }
    for (;;) {
        if (mutex.try_lock_for(kLockCheckInterval)) return true;
        if (check()) return false;
    }
}

// Takes both mutexes without holding one while waiting for the other (no
// order between callers is needed); false when `check` said stop, with
// neither held.
bool lock_both_stoppable(std::timed_mutex& a, std::timed_mutex& b, CancellationCheck check) {
    std::timed_mutex* first = &a;
    std::timed_mutex* second = &b;
    for (;;) {
        if (!lock_stoppable(*first, check)) return false;
        if (second->try_lock()) return true;
        first->unlock();
        std::swap(first, second);
    }
}

}  // namespace

void refuse_reentry(const std::timed_mutex& mutex) {
    if (std::find(t_held.begin(), t_held.end(), &mutex) == t_held.end()) return;
    throw std::runtime_error(std::string(kObjectClass) +
                             " is in use by a call in progress on this thread (code run "
                             "during the call, such as a signal handler, cannot use it)");
}

ObjectLock::ObjectLock(std::timed_mutex& a) : ObjectLock(a, a) {}

ObjectLock::ObjectLock(std::timed_mutex& a, std::timed_mutex& b) {
    const bool two = &a != &b;
    refuse_reentry(a);
    if (two) refuse_reentry(b);
    bool taken = a.try_lock();
    if (taken && two && !b.try_lock()) {
        a.unlock();
        taken = false;
    }
    if (!taken) {
        const CancellationCheck check = signal_check_of_this_thread();
        {
            ReleasedGil release;
            taken = two ? lock_both_stoppable(a, b, check) : lock_stoppable(a, check);
            if (taken) {
                release.unlock_when_parking(&a);
                if (two) release.unlock_when_parking(&b);
            }
        }
        if (!taken) raise_cancelled();
    }
    first_ = &a;
    note_held(a);
    if (two) {
        second_ = &b;
        note_held(b);
    }
}

ObjectLock::~ObjectLock() {
    for (std::timed_mutex* mutex : {second_, first_}) {
        if (!mutex) continue;
        note_released(*mutex);
        mutex->unlock();
    }
}

ReleasedObjectLock::ReleasedObjectLock(std::timed_mutex& mutex, CancellationCheck check)
    : mutex_(mutex) {
    refuse_reentry(mutex);
    if (!lock_stoppable(mutex, check)) throw Cancelled{};
    note_held(mutex);
}

ReleasedObjectLock::~ReleasedObjectLock() {
    note_released(mutex_);
    mutex_.unlock();
}

}  // namespace PyOrmel
}  // namespace Tavro3
