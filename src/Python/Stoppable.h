#pragma once
// Short calls that walk or copy a whole circuit with the GIL held (the
// circuits are Python objects that any thread holding the GIL may change):
// they stop at their next per-gate check when Ctrl-C comes on the main
// thread, instead of running to their end.
#include <utility>

#include "Concurrency.h"
#include "Core/QuantumCircuit/Cancellation.h"

namespace Tavro3 {
namespace PyOrmel {

// Runs `work` on the calling thread, stoppable by Ctrl-C: when a signal
// handler raises, the work ends with Cancelled and the handler's error
// (KeyboardInterrupt) is raised. Needs the GIL.
template <class Work>
decltype(auto) stoppable(Work&& work) {
    try {
        CancellationScope scope(signal_check_of_this_thread());
        return std::forward<Work>(work)();
    } catch (const Cancelled&) {
        raise_cancelled();
    }
}

}  // namespace PyOrmel
}  // namespace Tavro3
