#pragma once
// SWAPs that bring every logical qubit back to a chosen physical qubit after
// routing has moved it, so that code after a routed stretch finds the layout
// it was routed for.
#include <unordered_map>
#include <utility>
#include <vector>

#include "Transpiler/ChipTopology.h"

namespace Tavro3 {

// SWAPs over edges of the completed topology that carry each logical qubit of
// `wanted` (logical -> physical) from its place in `current` to its place in
// `wanted`. Physical qubits that hold no logical qubit of `wanted` are free:
// they hold |0> and any of them may end anywhere. A logical qubit missing
// from `current`, or one whose two places lie in different components of the
// topology, is refused with a runtime error.
std::vector<std::pair<int, int>> restoring_swaps(const ChipTopology& topology,
                                                 const std::unordered_map<int, int>& current,
                                                 const std::unordered_map<int, int>& wanted);

}  // namespace Tavro3
