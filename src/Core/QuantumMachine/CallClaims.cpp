// The registry of the calls' claims and the calling thread's claim (see
// CallClaims.h).
#include "Core/QuantumMachine/CallClaims.h"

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

}  // namespace Tavro3::threading::detail
