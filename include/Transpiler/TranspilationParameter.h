#pragma once
// The options record that Transpiler::transpile fills once per call and hands
// to every pass.
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Transpiler/ChipTopology.h"

namespace Tavro3 {

struct FidelityData {
    std::unordered_map<int, double> gate_errors;     // physical qubit -> one-qubit gate error
    std::unordered_map<int, double> readout_errors;  // physical qubit -> measurement error
    std::map<std::pair<int, int>, double> pair_errors;  // (smaller, larger) -> two-qubit error
};

class TranspilationParameter {
public:
    // With edges given, the topology's distances, neighbour lists and largest
    // component are computed too.
    TranspilationParameter(const std::vector<std::vector<int>>& topology_edges,
                           const std::string& init_method, const std::string& layout_method,
                           const std::string& routing_method, const std::string& translation_method,
                           const std::string& optimization_method,
                           const std::string& scheduling_method, int optimization_level,
                           const std::vector<int>& basic_gate_types,
                           const FidelityData& fidelity_data);

    ChipTopology chip_topology;
    std::string init_method;
    std::string layout_method;
    std::string routing_method;
    std::string translation_method;
    std::string optimization_method;
    std::string scheduling_method;
    int optimization_level = 0;
    std::vector<int> basic_gate_types;
    FidelityData fidelity_data;
};

}  // namespace Tavro3
