#pragma once
// The coupling graph of a target chip: neighbour lists, hop distances and the
// largest connected component, over dense tables indexed by physical qubit.
#include <bitset>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <set>
#include <string>
#include <vector>

namespace Tavro3 {

// Per logical qubit, the logical qubits it shares a two-qubit gate with.
using InteractionGraph = std::vector<std::set<std::int32_t>>;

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

    // Working state of one embedding search.
    struct EmbeddingState {
        const InteractionGraph* graph = nullptr;
        std::unordered_map<std::int32_t, std::int32_t> placed;  // -1 while unplaced
        std::bitset<2048> used;
        std::size_t count = 0;
    };

    // A placement of every logical qubit with partners on distinct physical
    // qubits such that interacting pairs sit on edges; none when the search
    // finds nothing within 2 ms. Sets search_start, so one topology serves one
    // search at a time.
    std::optional<std::unordered_map<std::int32_t, std::int32_t>> find_embedding(const InteractionGraph& graph);
    std::optional<std::unordered_map<std::int32_t, std::int32_t>> embed_step(EmbeddingState& state,
                                                                           std::size_t depth);
    bool can_place(const EmbeddingState& state, std::int32_t logical, std::int32_t physical) const;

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

// Qubit labels, physical and logical, that the transpiler takes lie below this
// bound: its tables are indexed by label (the distance table holds the square
// of the largest one), and the layout search marks at most this many physical
// qubits.
constexpr std::int64_t kQubitLabelLimit = 2048;

// Throws when an edge has fewer than two entries, names a negative qubit or a
// qubit of kQubitLabelLimit or more; `context` begins the message.
void check_topology_edges(const std::vector<std::vector<int>>& edges, const std::string& context);

}  // namespace Tavro3
