#pragma once
// Releasing the GIL around native work in a way that survives the
// interpreter's exit.
//
// The interpreter runs every exit handler (atexit) before it starts to
// finalize, and the handlers may use the library on any thread and wait for
// calls of daemon threads: until then calls run as at any other time. Once the
// interpreter finalizes, a thread other than the finalizing one that takes the
// GIL back is ended on the spot (pthread_exit); its forced unwinding cannot
// cross a destructor, which is noexcept, and work still running when the
// process destroys its static objects would use them after their end. So from
// that point calls of other threads stop at their next check
// (interpreter_exiting()), and a thread leaving a call parks for good instead
// of taking the GIL back (it is a daemon thread of a process that is ending),
// after giving back the object mutexes it holds. At the end of finalization
// the exiting thread waits until every thread has left its call or parked;
// should a call not stop within kLeaveLimit, the process ends with its exit
// status before its static objects are destroyed. Code that runs on the
// finalizing thread itself (a __del__ during finalization) calls as usual,
// but its waits for objects held by other threads' calls share that limit: a
// call that never stops would otherwise hold up the exit for good.
#include <chrono>
#include <mutex>

#include <pybind11/pybind11.h>

namespace Tavro3 {
namespace PyOrmel {

// How long the exit waits in all for calls of other threads to stop: they
// stop at their next cancellation check; the bound only keeps a call that
// checks too seldom, or never, from holding up the exit.
constexpr std::chrono::seconds kLeaveLimit{10};

// When the exit's wait for calls of other threads ends: kLeaveLimit after it
// started, at the end of finalization or earlier, at the first wait of the
// finalizing thread for an object such a call holds, which this call starts
// when the wait has not started yet.
std::chrono::steady_clock::time_point exit_wait_end();

// True once the interpreter finalizes: the cancellation check of calls made
// from threads other than Python's main thread.
bool interpreter_exiting();

// True when the calling thread, which holds the GIL, is the one finalizing
// the interpreter (no other thread can hold the GIL by then).
bool finalizing_on_this_thread();

// Sleeps for good, with every signal blocked so that the other threads get
// them: how a thread that the exiting interpreter would end leaves instead.
[[noreturn]] void park();

// Releases the GIL for its lifetime; needs it on construction.
class ReleasedGil {
public:
    ReleasedGil();
    // Takes the GIL back, or parks the thread for good once the interpreter
    // finalizes, after unlocking the mutexes given to unlock_when_parking().
    ~ReleasedGil();
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

    // A mutex the thread took while the GIL was released and keeps after
    // taking it back: a parked thread must not hold it.
    void unlock_when_parking(std::timed_mutex* mutex);

    // True when released by the thread finalizing the interpreter: it never
    // parks, and it waits for other threads' calls until exit_wait_end() only.
    bool finalizing_thread() const { return finalizing_thread_; }

private:
    [[noreturn]] void leave_and_park();

    PyThreadState* state_;
    bool finalizing_thread_;  // released by the finalizing thread: never parks
    std::timed_mutex* held_[2] = {nullptr, nullptr};
};

}  // namespace PyOrmel
}  // namespace Tavro3
