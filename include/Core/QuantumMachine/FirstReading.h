#pragma once
// A value read from the process on its first use (its CPU affinity, an
// environment variable) and kept for the rest of its life, without the
// guard of a function-local static: a child forked while another thread
// was reading it would wait for ever on that guard (ProcessLocks.h). Threads
// that ask at once may each read; the first reading published is the one
// every caller gets, and a child finds either none or a whole one.
//
// Meant as a function-local static: its constructor is constexpr and its
// destructor trivial, so it is constant-initialised and has no guard.
#include <atomic>

namespace Tavro3::threading::detail {

template <class T>
class FirstReading {
public:
    constexpr FirstReading() = default;

    // The value published first; `read()` makes one when none is.
    template <class Read>
    const T& get(Read&& read) {
        const T* value = value_.load(std::memory_order_acquire);
        if (value) return *value;
        const T* mine = new T(read());
        if (value_.compare_exchange_strong(value, mine, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return *mine;
        delete mine;  // another thread's reading came first
        return *value;
    }

private:
    // Never freed: callers hold references until the process ends.
    std::atomic<const T*> value_{nullptr};
};

}  // namespace Tavro3::threading::detail
