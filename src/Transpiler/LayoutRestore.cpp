// Token swapping on a spanning tree: the tree's vertices are settled from the
// leaves inwards (reverse breadth-first order), each by walking the qubit it
// wants there along the tree path; the vertices not yet settled stay a
// connected subtree, so the walk never disturbs a settled one.
#include "Transpiler/LayoutRestore.h"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace Tavro3 {

namespace {

// In occupant this marks a physical qubit that holds no logical qubit, and in target one that
// should end up holding none.
constexpr int kFree = -1;

// Shares the occupant vector and the swap list with restoring_swaps; parent and depth survive
// across grow calls, with a depth of -1 meaning not yet reached, so each vertex belongs to exactly
// one tree.
class TreeSwapper {
public:
    TreeSwapper(const ChipTopology& topology, std::vector<int>& occupant, std::vector<std::pair<int, int>>& swaps)
        : m_topology(topology), m_occupant(occupant), m_swaps(swaps),
          m_parent(occupant.size(), -1), m_depth(occupant.size(), -1) {}

    // Breadth-first tree of the component of `root`, in visiting order.
    std::vector<int> grow(int root) {
        std::vector<int> order{root};
        m_depth[root] = 0;
        // The order doubles as the queue; each vertex's parent sits earlier in it, so any prefix
        // of the order is a connected subtree.
        for (std::size_t i = 0; i < order.size(); ++i) {
            const int u = order[i];
            for (int v : m_topology.adjacency[std::size_t(u)]) {
                if (m_depth[std::size_t(v)] != -1) continue;
                m_parent[std::size_t(v)] = u;
                m_depth[std::size_t(v)] = m_depth[std::size_t(u)] + 1;
                order.push_back(v);
            }
        }
        return order;
    }

    bool reached(int v) const { return m_depth[std::size_t(v)] != -1; }

    // The tree path from a to b, both ends included.
    std::vector<int> path(int a, int b) const {
        std::vector<int> up, down;
        // The deeper end climbs first, so both ends meet at their lowest common ancestor: for a at
        // depth 2 under x under root r, and b a child of r, up collects a, x, r and down collects
        // b, giving [a, x, r, b].
        while (a != b) {
            if (m_depth[std::size_t(a)] >= m_depth[std::size_t(b)]) {
                up.push_back(a);
                a = m_parent[std::size_t(a)];
            } else {
                down.push_back(b);
                b = m_parent[std::size_t(b)];
            }
        }
        up.push_back(a);
        up.insert(up.end(), down.rbegin(), down.rend());
        return up;
    }

    // Swapping neighbours along the path carries the occupant of from into to and shifts each
    // occupant on the way one step back towards from; each swap is recorded as a pair of physical
    // qubits.
    void walk(int from, int to) {
        const std::vector<int> steps = path(from, to);
        for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
            std::swap(m_occupant[std::size_t(steps[i])], m_occupant[std::size_t(steps[i + 1])]);
            m_swaps.emplace_back(steps[i], steps[i + 1]);
        }
    }

    // The unsettled vertex (order position at most `last`) nearest to v on
    // the tree that holds a free qubit.
    int nearest_free(int v, const std::vector<int>& order, std::size_t last) const {
        int best = -1;
        std::size_t best_length = 0;
        // Only positions up to last are searched; ties keep the earliest in order, and -1 comes
        // back when none of them is free.
        for (std::size_t i = 0; i <= last; ++i) {
            const int u = order[i];
            if (m_occupant[std::size_t(u)] != kFree) continue;
            // The length counts vertices, both ends included.
            const std::size_t length = path(u, v).size();
            if (best == -1 || length < best_length) {
                best = u;
                best_length = length;
            }
        }
        return best;
    }

private:
    const ChipTopology& m_topology;
    std::vector<int>& m_occupant;
    std::vector<std::pair<int, int>>& m_swaps;
    std::vector<int> m_parent, m_depth;
};

}  // namespace

// Logical qubits that appear in current but not in wanted are never entered in occupant, so their
// physical qubits count as free and may be moved over.
std::vector<std::pair<int, int>> restoring_swaps(const ChipTopology& topology,
                                                 const std::unordered_map<int, int>& current,
                                                 const std::unordered_map<int, int>& wanted) {
    const std::size_t n = topology.adjacency.size();
    std::vector<int> occupant(n, kFree), target(n, kFree);
    const auto check_physical = [&](int logical, int physical) {
        if (physical < 0 || std::size_t(physical) >= n || topology.physical_qubits.count(physical) == 0)
            throw std::runtime_error(fmt::format(
                "Transpiler.transpile: logical qubit {} has no place on the chip to restore. physical_qubit={}.",
                logical, physical));
    };
    // Every wanted logical qubit must be placed now, both of its places must be chip qubits inside
    // the table, and they must be connected; any failure throws before a single swap is planned.
    for (const auto& [logical, physical] : wanted) {
        const auto now = current.find(logical);
        if (now == current.end())
            throw std::runtime_error(fmt::format(
                "Transpiler.transpile: logical qubit {} has no place on the chip to restore.", logical));
        check_physical(logical, physical);
        check_physical(logical, now->second);
        if (topology.distances[std::size_t(now->second)][std::size_t(physical)] == ChipTopology::kNoPath)
            throw std::runtime_error(fmt::format(
                "Transpiler.transpile: cannot restore the layout: logical qubit {} is on physical qubit {}, which "
                "has no path to physical qubit {}.",
                logical, now->second, physical));
        target[std::size_t(physical)] = logical;
        occupant[std::size_t(now->second)] = logical;
    }

    std::vector<std::pair<int, int>> swaps;
    TreeSwapper tree(topology, occupant, swaps);
    // A physical qubit already reached by an earlier tree is skipped, so each component is settled
    // once, from its first root in the order of physical_qubits.
    for (int root : topology.physical_qubits) {
        if (tree.reached(root)) continue;
        const std::vector<int> order = tree.grow(root);
        // Positions 0 to k are the unsettled vertices; v is the last of them, so no child of v is
        // among them and v is a leaf of that subtree.
        for (std::size_t k = order.size(); k-- > 0;) {
            const int v = order[k];
            const int want = target[std::size_t(v)];
            if (occupant[std::size_t(v)] == want) continue;
            int from = -1;
            // A vertex that should end empty pulls in the nearest free qubit among the unsettled
            // ones.
            if (want == kFree) {
                from = tree.nearest_free(v, order, k);
            } else {
                // Otherwise the wanted logical qubit is searched for among the unsettled positions
                // only.
                for (std::size_t i = 0; i <= k && from == -1; ++i)
                    if (occupant[std::size_t(order[i])] == want) from = order[i];
            }
            // from stays -1 when no unsettled vertex is free, or when the wanted logical qubit
            // sits outside the unsettled part of this tree.
            if (from == -1)
                throw std::runtime_error(fmt::format(
                    "Transpiler.transpile: cannot restore the layout: physical qubit {} cannot be reached from "
                    "where its logical qubit is.",
                    v));
            tree.walk(from, v);
        }
    }
    return swaps;
}

}  // namespace Tavro3
