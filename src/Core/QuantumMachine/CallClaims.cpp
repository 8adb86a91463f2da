// The registry of the calls' claims, its fork handlers, and the calling
// thread's claim (see CallClaims.h).
#include "Core/QuantumMachine/CallClaims.h"

#include <pthread.h>

namespace Tavro3::threading::detail {

ClaimRegistry& claim_registry() {
    // Never destroyed: calls may still end while the process exits.
    static ClaimRegistry* const instance = new ClaimRegistry;
    return *instance;
}

Claim*& claim_of_this_thread() {
    thread_local Claim* claim = nullptr;
    return claim;
}

namespace {

void lock_before_fork() { claim_registry().mutex().lock(); }
void unlock_in_parent() { claim_registry().mutex().unlock(); }
void reset_in_child() { claim_registry().reset_in_forked_child(); }

// Installed as the library loads, before any thread of its can hold the
// mutex: a child forked by any thread at any time, whether or not the
// library has started threads, finds the registry usable.
[[maybe_unused]] const bool g_fork_handlers_installed = [] {
    claim_registry();
    return pthread_atfork(&lock_before_fork, &unlock_in_parent, &reset_in_child) == 0;
}();

}  // namespace

}  // namespace Tavro3::threading::detail
