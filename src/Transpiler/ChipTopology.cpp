// The chip's coupling graph: neighbour lists, hop distances by Dijkstra from
// every vertex, and the largest connected component in depth-first order.
#include "Transpiler/ChipTopology.h"

#include <fmt/format.h>

#include <functional>
#include <queue>
#include <stdexcept>
#include <utility>

#include "Transpiler/ListText.h"

namespace Tavro3 {

// Each edge needs at least two entries, none negative and each below kQubitLabelLimit. Entries
// past the second are checked here, but the constructor reads only the first two. The first bad
// edge throws a runtime_error naming `context`, that edge and the whole list. An empty list
// passes.
void check_topology_edges(const std::vector<std::vector<int>>& edges, const std::string& context) {
    for (const auto& edge : edges) {
        bool negative = false;
        for (int q : edge) negative = negative || q < 0;
        if (edge.size() < 2 || negative)
            throw std::runtime_error(fmt::format("{}: invalid topology edge. edge={}, topology_edges={}.",
                                                 context, edge_text(edge), to_list_text(edges)));
        for (int q : edge)
            if (q >= kQubitLabelLimit)
                throw std::runtime_error(fmt::format(
                    "{}: topology qubit beyond the label limit. qubit={}, limit={}.", context, q,
                    kQubitLabelLimit - 1));
    }
}

// Validation comes before storing, so edge[0] and edge[1] below always exist, are non-negative and
// can index the per-label tables built later.
ChipTopology::ChipTopology(const std::vector<std::vector<int>>& edge_list) {
    check_topology_edges(edge_list, "ChipTopology");
    edges = edge_list;
    for (const auto& edge : edges) {
        physical_qubits.insert(edge[0]);
        physical_qubits.insert(edge[1]);
    }
}

// Tables are indexed by label, so their size is one past the label that rbegin names, not the
// number of distinct qubits. For example, edges {0,3} and {3,5} give 6, and labels 1, 2 and 4
// become vertices with no neighbours. No edges gives 0.
std::size_t ChipTopology::index_count() const {
    return physical_qubits.empty() ? 0 : std::size_t(*physical_qubits.rbegin()) + 1;
}

void ChipTopology::build_adjacency() {
    // Each edge is listed from both ends. A repeated edge is listed again, so a neighbour can
    // appear twice in a list.
    adjacency.assign(index_count(), {});
    for (const auto& edge : edges) {
        adjacency[std::size_t(edge[0])].push_back(edge[1]);
        adjacency[std::size_t(edge[1])].push_back(edge[0]);
    }
}

// This is Dijkstra from every source over a dense n×n weight matrix. All weights are 1, so
// distances[s][t] is the hop count, and kNoPath stays wherever t is unreachable. For edges {0,3}
// and {3,5}, distances[0][5] is 2 and distances[0][1] is kNoPath.
void ChipTopology::compute_distances() {
    const std::size_t n = index_count();
    std::vector<std::vector<std::int32_t>> weight(n, std::vector<std::int32_t>(n, kNoPath));
    for (const auto& edge : edges) {
        weight[std::size_t(edge[0])][std::size_t(edge[1])] = 1;
        weight[std::size_t(edge[1])][std::size_t(edge[0])] = 1;
    }
    distances.assign(n, std::vector<std::int32_t>(n, kNoPath));
    using Entry = std::pair<std::int64_t, std::size_t>;  // (distance, vertex)
    for (std::size_t s = 0; s < n; ++s) {
        std::vector<std::int32_t> d(n, kNoPath);
        d[s] = 0;
        std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
        heap.push({0, s});
        while (!heap.empty()) {
            const auto [e, v] = heap.top();
            heap.pop();
            // An entry pushed before a shorter distance to v was found is stale and is skipped
            // rather than removed from the heap.
            if (d[v] < e) continue;
            for (std::size_t j = 0; j < n; ++j) {
                if (weight[v][j] == kNoPath) continue;
                // An unreached d[j] still holds kNoPath; this test is the only place d[j] changes
                // after the source is set.
                if (e + weight[v][j] < d[j]) {
                    d[j] = std::int32_t(e + weight[v][j]);
                    heap.push({d[j], j});
                }
            }
        }
        distances[s] = std::move(d);
    }
}

// This reads `adjacency`, so build_adjacency must run first. Every label, isolated ones included,
// starts a component unless an earlier one visited it. `topology_path` keeps the largest component
// in discovery order. For edges {0,1}, {2,3} and {3,4} the components are [0,1] and [2,3,4], so
// the path is [2,3,4].
void ChipTopology::largest_component() {
    const std::size_t n = adjacency.size();
    std::vector<char> visited(n, 0);
    std::vector<std::int64_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        if (visited[i]) continue;
        std::vector<std::int64_t> component;
        // Depth-first, neighbours in list order: a stack of (vertex, next neighbour).
        std::vector<std::pair<std::size_t, std::size_t>> stack;
        visited[i] = 1;
        component.push_back(std::int64_t(i));
        stack.push_back({i, 0});
        while (!stack.empty()) {
            // The bindings are taken afresh on every pass because the push_back below can move the
            // stack's storage.
            auto& [v, next] = stack.back();
            if (next == adjacency[v].size()) {
                stack.pop_back();
                continue;
            }
            const auto w = std::size_t(adjacency[v][next++]);
            if (visited[w]) continue;
            visited[w] = 1;
            component.push_back(std::int64_t(w));
            stack.push_back({w, 0});
        }
        // The test is strict, so of two equally large components the one that starts at the lower
        // label stays.
        if (component.size() > best.size()) best = std::move(component);
    }
    topology_path = std::move(best);
}

}  // namespace Tavro3
