#pragma once
// Thread cancellation held off for a scope. The table's noexcept paths (giving
// devices back, counting a detach, opening and closing its descriptors) wait
// and call cancellation points; a cancellation acting there would unwind
// through a noexcept frame or be swallowed by a catch-all, and either aborts
// the process. Held off, a pending cancellation acts at the thread's next
// cancellation point after the scope, once the locks are let go.
#include <pthread.h>

namespace gpu_table {

class CancellationOff {
public:
    CancellationOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_previous); }
    ~CancellationOff() {
        int ignored;
        pthread_setcancelstate(m_previous, &ignored);
    }
    CancellationOff(const CancellationOff&) = delete;
    CancellationOff& operator=(const CancellationOff&) = delete;

private:
    int m_previous = PTHREAD_CANCEL_ENABLE;
};

}  // namespace gpu_table
