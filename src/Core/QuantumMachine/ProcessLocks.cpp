// The registry of the process-wide locks and its fork handlers (see
// ProcessLocks.h).
#include "Core/QuantumMachine/ProcessLocks.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace Tavro3::process_locks {

namespace {

// Room for every lock of the library in each shared object that holds a
// copy of it (the library and its Python modules): registering allocates
// nothing, and neither do the handlers.
constexpr int kCapacity = 64;

struct Registry {
    // Taken first before a fork and given back last: no lock is registered
    // while the handlers run.
    std::mutex mutex;
    ProcessLock locks[kCapacity];
    int count = 0;
};

// Never destroyed: threads may still take locks, and fork, while the
// process exits.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

int rank_of(const ProcessLock& lock) { return static_cast<int>(lock.rank); }

// Every registered lock in rank order; within a rank, in the order of
// registration (copies of one lock in several shared objects never nest).
template <class Visit>
void in_rank_order(Registry& r, Visit&& visit) {
    for (int rank = 0; rank <= static_cast<int>(Rank::kChildNotes); ++rank)
        for (int i = 0; i < r.count; ++i)
            if (rank_of(r.locks[i]) == rank) visit(r.locks[i]);
}

void take_all_before_fork() {
    Registry& r = registry();
    r.mutex.lock();
    in_rank_order(r, [](const ProcessLock& l) {
        if (l.lock) l.lock(l.object);
    });
}

void give_back_in_parent() {
    Registry& r = registry();
    for (int rank = static_cast<int>(Rank::kChildNotes); rank >= 0; --rank)
        for (int i = r.count - 1; i >= 0; --i)
            if (rank_of(r.locks[i]) == rank && r.locks[i].unlock)
                r.locks[i].unlock(r.locks[i].object);
    r.mutex.unlock();
}

// The child's only thread is the one that forked, which holds every lock.
void reset_all_in_child() {
    Registry& r = registry();
    in_rank_order(r, [](const ProcessLock& l) {
        if (l.reset_in_child) l.reset_in_child(l.object);
    });
    new (&r.mutex) std::mutex;
}

// Installed as the library loads, before any thread of its can hold a lock.
[[maybe_unused]] const bool g_handlers_installed = [] {
    registry();
    return pthread_atfork(&take_all_before_fork, &give_back_in_parent, &reset_all_in_child) == 0;
}();

}  // namespace

void register_lock(const ProcessLock& lock) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (r.count == kCapacity) {
        // A lock the handlers would not know: a programming error.
        std::fputs("process_locks: more process-wide locks than the registry holds\n", stderr);
        std::abort();
    }
    r.locks[r.count++] = lock;
}

void register_mutex(Rank rank, std::mutex& mutex) {
    ProcessLock lock;
    lock.rank = rank;
    lock.object = &mutex;
    lock.lock = [](void* m) { static_cast<std::mutex*>(m)->lock(); };
    lock.unlock = [](void* m) { static_cast<std::mutex*>(m)->unlock(); };
    lock.reset_in_child = [](void* m) { new (m) std::mutex; };
    register_lock(lock);
}

namespace detail {

int registered_count() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.count;
}

const ProcessLock& registered(int index) { return registry().locks[index]; }

}  // namespace detail

}  // namespace Tavro3::process_locks
