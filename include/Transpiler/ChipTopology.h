#pragma once
// The coupling graph of a target chip: neighbour lists, hop distances and the
// largest connected component, over dense tables indexed by physical qubit.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Tavro3 {

class ChipTopology {
public:
    ChipTopology() = default;
    // Copies the edges and collects the first two entries of each into
    // physical_qubits. An edge with fewer than two entries or a negative qubit
    // is refused with a runtime error.
    explicit ChipTopology(const std::vector<std::vector<int>>& edges);
    ChipTopology(const ChipTopology& other) = default;
    ChipTopology(ChipTopology&& other) noexcept = default;
    ChipTopology& operator=(const ChipTopology& other) = default;
    ChipTopology& operator=(ChipTopology&& other) noexcept = default;

    void compute_distances();
    void build_adjacency();
    void largest_component();

    static constexpr std::int32_t kNoPath = 2147483647;

    std::vector<std::vector<std::int32_t>> adjacency;
    std::set<std::int32_t> physical_qubits;
    std::vector<std::vector<std::int32_t>> edges;
    std::vector<std::vector<std::int32_t>> distances;
    std::vector<std::int64_t> topology_path;
    std::int64_t search_start = 0;

private:
    // One more than the largest physical qubit (0 without edges).
    std::size_t index_count() const;
};

// Throws when an edge has fewer than two entries or names a negative qubit;
// `context` begins the message.
void check_topology_edges(const std::vector<std::vector<int>>& edges, const std::string& context);

}  // namespace Tavro3
