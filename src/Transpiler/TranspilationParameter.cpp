// The options record of one transpile call.
#include "Transpiler/TranspilationParameter.h"

namespace Tavro3 {

// Holds one transpile call's method names, optimization level, basic gate types and fidelity data,
// and builds chip_topology from the edge list. Only when edges are given does it fill the distance
// table, adjacency and largest component; with no edges the topology keeps whatever its
// constructor set.
TranspilationParameter::TranspilationParameter(
    const std::vector<std::vector<int>>& topology_edges, const std::string& init_method,
    const std::string& layout_method, const std::string& routing_method,
    const std::string& translation_method, const std::string& optimization_method,
    const std::string& scheduling_method, int optimization_level,
    const std::vector<int>& basic_gate_types, const FidelityData& fidelity_data)
    : chip_topology(topology_edges),
      init_method(init_method),
      layout_method(layout_method),
      routing_method(routing_method),
      translation_method(translation_method),
      optimization_method(optimization_method),
      scheduling_method(scheduling_method),
      optimization_level(optimization_level),
      basic_gate_types(basic_gate_types),
      fidelity_data(fidelity_data) {
    if (!topology_edges.empty()) {
        chip_topology.compute_distances();
        chip_topology.build_adjacency();
        chip_topology.largest_component();
    }
}

}  // namespace Tavro3
