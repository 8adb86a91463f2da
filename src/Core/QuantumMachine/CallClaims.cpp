// The registry of the calls' claims, registered among the process-wide
// locks, and the calling thread's claim (see CallClaims.h).
#include "Core/QuantumMachine/CallClaims.h"

#include "Core/QuantumMachine/ProcessLocks.h"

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

std::atomic<std::uint64_t>& mapping_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

namespace {

// Registered as the library loads, before any thread of its can hold the
// mutex: a child forked by any thread at any time, whether or not the
// library has started threads, finds the registry usable and empty.
[[maybe_unused]] const bool g_lock_registered = [] {
    process_locks::ProcessLock lock;
    lock.rank = process_locks::Rank::kCallClaims;
    lock.object = &claim_registry();
    lock.lock = [](void* r) { static_cast<ClaimRegistry*>(r)->mutex().lock(); };
    lock.unlock = [](void* r) { static_cast<ClaimRegistry*>(r)->mutex().unlock(); };
    lock.reset_in_child = [](void* r) { static_cast<ClaimRegistry*>(r)->reset_in_forked_child(); };
    process_locks::register_lock(lock);
    return true;
}();

}  // namespace

}  // namespace Tavro3::threading::detail
