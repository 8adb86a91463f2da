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
    // Asked of the runtime, which runs no Python code: code run here could
    // give up the GIL, and a thread taking it back while the interpreter
    // finalizes is ended on the spot.
    return _PyOS_IsMainThread() ? &python_signal_raised : &interpreter_exiting;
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

// Makes room to note `count` more held mutexes before any is taken: noting one
// after taking it then allocates nothing, so a failed allocation can never
// leave an object's mutex held by a lock that was not made.
void make_room_to_note(std::size_t count) { t_held.reserve(t_held.size() + count); }

void note_held(const std::timed_mutex& mutex) { t_held.push_back(&mutex); }

void note_released(const std::timed_mutex& mutex) {
    const auto it = std::find(t_held.rbegin(), t_held.rend(), &mutex);
    if (it != t_held.rend()) t_held.erase(std::next(it).base());
}

[[noreturn]] void throw_busy_at_exit() {
    throw std::runtime_error(
        std::string(kObjectClass) +
        " is in use by a call in progress on another thread while the interpreter exits, and "
        "that call has not stopped within the exit's limit of " +
        std::to_string(kLeaveLimit.count()) + " s");
}

// Takes `mutex` with the GIL released, asking `check` (when given) at least
// every kLockCheckInterval; false when it said stop. On the finalizing thread
// (`finalizing_thread`), which re-entry checks keep from waiting for itself,
// the mutex is held by another thread's call: the wait ends with the exit's
// (exit_wait_end()) and throws std::runtime_error there, so that a call which
// never stops cannot hold up the exit for good.
bool lock_stoppable(std::timed_mutex& mutex, CancellationCheck check, bool finalizing_thread) {
    using Clock = std::chrono::steady_clock;
    if (mutex.try_lock()) return true;
    const Clock::time_point end = finalizing_thread ? exit_wait_end() : Clock::time_point::max();
    for (;;) {
        if (mutex.try_lock_until(std::min(Clock::now() + kLockCheckInterval, end))) return true;
        if (check && check()) return false;
        if (Clock::now() >= end) throw_busy_at_exit();
    }
}

// Takes both mutexes without holding one while waiting for the other (no
// order between callers is needed); false when `check` said stop, and neither
// held when it returns false or throws.
bool lock_both_stoppable(std::timed_mutex& a, std::timed_mutex& b, CancellationCheck check,
                         bool finalizing_thread) {
    std::timed_mutex* first = &a;
    std::timed_mutex* second = &b;
    for (;;) {
        if (!lock_stoppable(*first, check, finalizing_thread)) return false;
        if (second->try_lock()) return true;
        first->unlock();
        std::swap(first, second);
    }
}

}  // namespace

void release_held_objects_and_park() {
    for (const std::timed_mutex* mutex : t_held) const_cast<std::timed_mutex*>(mutex)->unlock();
    t_held.clear();
    park();
}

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
    make_room_to_note(two ? 2 : 1);
    bool taken = a.try_lock();
    if (taken && two && !b.try_lock()) {
        a.unlock();
        taken = false;
    }
    if (!taken) {
        const CancellationCheck check = signal_check_of_this_thread();
        {
            ReleasedGil release;
            const bool finalizing = release.finalizing_thread();
            taken = two ? lock_both_stoppable(a, b, check, finalizing)
                        : lock_stoppable(a, check, finalizing);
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

ReleasedObjectLock::ReleasedObjectLock(std::timed_mutex& mutex, CancellationCheck check,
                                       const ReleasedGil& released)
    : mutex_(mutex) {
    refuse_reentry(mutex);
    make_room_to_note(1);
    if (!lock_stoppable(mutex, check, released.finalizing_thread())) throw Cancelled{};
    note_held(mutex);
}

ReleasedObjectLock::~ReleasedObjectLock() {
    note_released(mutex_);
    mutex_.unlock();
}

}  // namespace PyOrmel
}  // namespace Tavro3
