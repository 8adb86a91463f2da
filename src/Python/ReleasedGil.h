#pragma once
// Releasing the GIL around native work in a way that survives the
// interpreter's exit.
//
// While the interpreter finalizes, a thread other than the exiting one that
// takes the GIL back is ended on the spot (pthread_exit). Its forced unwinding
// cannot cross a destructor, which is noexcept, and the process aborted when a
// daemon thread left a call then; work still running when the process then
// destroys its static objects uses them after their end. So the first release
// registers an atexit function that closes a gate before finalization starts:
// calls in progress are asked to stop (interpreter_exiting(), their check),
// a thread leaving a call afterwards parks for good instead of taking the GIL
// back (it is a daemon thread of a process that is ending), and the exiting
// thread waits, with the GIL released, until every thread has left or parked.
// Should a call not stop within kLeaveLimit, the process ends with its exit
// status once the interpreter has finalized, without destroying the static
// objects that call may still use.
#include <mutex>

#include <pybind11/pybind11.h>

namespace Tavro3 {
namespace PyOrmel {

// True once the interpreter is exiting: the cancellation check of calls made
// from threads other than Python's main thread.
bool interpreter_exiting();

// Releases the GIL for its lifetime; needs it on construction.
class ReleasedGil {
public:
    ReleasedGil();
    // Takes the GIL back, or parks the thread for good once the interpreter
    // is exiting, after unlocking the mutex given to unlock_when_parking().
    ~ReleasedGil();
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

    // A mutex the thread took while the GIL was released and keeps after
    // taking it back: a parked thread must not hold it.
    void unlock_when_parking(std::timed_mutex* mutex);

private:
    PyThreadState* state_;
    std::timed_mutex* held_[2] = {nullptr, nullptr};
};

}  // namespace PyOrmel
}  // namespace Tavro3
