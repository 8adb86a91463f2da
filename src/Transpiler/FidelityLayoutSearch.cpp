// Fidelity layout: candidate subsets grown breadth-first from the best pairs
// and qubits, layouts enumerated greedily then by backtracking, each costed by
// one pass over the circuit's usage profile.
#include "Transpiler/FidelityLayoutSearch.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>

namespace Tavro3 {

namespace {
// Picks a logical-to-physical qubit mapping with the lowest estimated error cost. run tallies the
// circuit's one-qubit gates, measurements and unordered qubit pairs into m_profile.
// candidate_subsets grows connected sets of k physical qubits breadth-first, seeded first from the
// lowest-error pairs and then from single qubits ranked by their own error. enumerate_layouts
// places logical qubits on each set, cheapest choice first, backtracking up to max_layouts, and
// layout_cost scores each complete layout against the whole profile. placement_order,
// placement_cost and layout_cost all read m_profile, so they depend on the profile the latest run
// built.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
}

FidelityLayoutSearch::FidelityLayoutSearch(const TranspilationParameter& param)
    : m_param(param), m_distances(param.chip_topology.distances) {}

// An empty map gives 0, so a missing calibration table adds no error instead of dividing by zero.
double FidelityLayoutSearch::mean(const std::unordered_map<int, double>& values) {
    if (values.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& [q, v] : values) sum += v;
    return sum / double(values.size());
}

// A qubit with no entry falls back to the mean gate error over all listed qubits, and that mean is
// recomputed on every miss.
double FidelityLayoutSearch::gate_error(std::int32_t q) const {
    const auto& m = m_param.fidelity_data.gate_errors;
    const auto it = m.find(q);
    return it != m.end() ? it->second : mean(m);
}

double FidelityLayoutSearch::readout_error(std::int32_t q) const {
    const auto& m = m_param.fidelity_data.readout_errors;
    const auto it = m.find(q);
    return it != m.end() ? it->second : mean(m);
}

double FidelityLayoutSearch::average_pair_error() const {
    const auto& m = m_param.fidelity_data.pair_errors;
    if (m.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& [pair, v] : m) sum += v;
    return sum / double(m.size());
}

// Pairs are keyed as (smaller, larger), so (5, 2) and (2, 5) find the same entry; a missing pair
// costs the mean over all pairs.
double FidelityLayoutSearch::pair_error(std::int32_t a, std::int32_t b) const {
    const auto& m = m_param.fidelity_data.pair_errors;
    const auto it = m.find({std::min(a, b), std::max(a, b)});
    return it != m.end() ? it->second : average_pair_error();
}

// Out-of-range qubits and unreachable pairs cost infinity, and adjacent pairs cost their own
// error. A pair d hops apart costs (d-1)*hop_weight + nonadjacent_penalty + the mean pair error,
// so d = 3 gives 2*hop_weight + nonadjacent_penalty + mean.
double FidelityLayoutSearch::pair_cost(std::int32_t u, std::int32_t v) const {
    const auto n = std::int64_t(m_distances.size());
    if (u < 0 || v < 0 || u >= n || v >= n || std::int64_t(m_distances[u].size()) <= v) return kInfinity;
    const std::int64_t d = m_distances[u][v];
    if (d == 1) return pair_error(u, v);
    if (d == ChipTopology::kNoPath) return kInfinity;
    return double(std::max<std::int64_t>(d - 1, 0)) * hop_weight + nonadjacent_penalty + average_pair_error();
}

// Each profiled use is weighted by its count, so heavily used qubits and pairs dominate the total.
double FidelityLayoutSearch::layout_cost(const Layout& layout) const {
    auto at = [&](std::int32_t q) { return layout.at(q); };
    double cost = 0.0;
    for (const auto& [q, count] : m_profile.gate_counts) cost += double(count) * gate_error(at(q));
    for (const auto& [q, count] : m_profile.measure_counts) cost += double(count) * readout_error(at(q));
    for (const auto& [pair, count] : m_profile.pair_counts)
        cost += double(count) * pair_cost(at(pair.first), at(pair.second));
    return cost;
}

// Ranks qubits by readout plus gate error, and equal errors are broken by index so the sort order
// is deterministic.
bool FidelityLayoutSearch::qubit_order(std::int32_t x, std::int32_t y) const {
    const double ex = readout_error(x) + gate_error(x), ey = readout_error(y) + gate_error(y);
    return ex < ey || (ex == ey && x < y);
}

// Adds the error of the link from t to qubit_order's measure, so the breadth-first growth crosses
// the best couplers first.
bool FidelityLayoutSearch::neighbour_order(std::int32_t t, std::int32_t x, std::int32_t y) const {
    const double ex = readout_error(x) + gate_error(x) + pair_error(t, x);
    const double ey = readout_error(y) + gate_error(y) + pair_error(t, y);
    return ex < ey || (ex == ey && x < y);
}

void FidelityLayoutSearch::add_subset(const std::vector<std::int32_t>& subset,
                                      std::vector<std::vector<std::int32_t>>& subsets) const {
    // Duplicates are found by comparing sorted copies. A qubit set reached from several seeds is
    // kept once, in the order first found.
    if (subset.empty() || subsets.size() >= max_subsets) return;
    std::vector<std::int32_t> sorted(subset);
    std::sort(sorted.begin(), sorted.end());
    for (const auto& listed : subsets) {
        std::vector<std::int32_t> other(listed);
        std::sort(other.begin(), other.end());
        if (other == sorted) return;
    }
    subsets.push_back(subset);
}

// Each dequeued qubit joins the subset, and its unvisited neighbours are queued in
// neighbour_order. A subset is recorded only when it reaches exactly k qubits, so a seed whose
// connected region has fewer than k qubits adds nothing.
void FidelityLayoutSearch::grow_subset(const std::vector<std::int32_t>& seed, std::size_t k,
                                       std::vector<std::vector<std::int32_t>>& subsets) const {
    const auto& adjacency = m_param.chip_topology.adjacency;
    std::set<std::int32_t> visited;
    std::deque<std::int32_t> queue;
    for (std::int32_t q : seed)
        if (visited.insert(q).second) queue.push_back(q);
    std::vector<std::int32_t> subset;
    while (subset.size() < k && !queue.empty()) {
        const std::int32_t t = queue.front();
        queue.pop_front();
        subset.push_back(t);
        std::vector<std::int32_t> neighbours;
        if (t >= 0 && std::size_t(t) < adjacency.size()) neighbours = adjacency[t];
        std::sort(neighbours.begin(), neighbours.end(),
                  [&](std::int32_t x, std::int32_t y) { return neighbour_order(t, x, y); });
        for (std::int32_t n : neighbours)
            if (visited.insert(n).second) queue.push_back(n);
    }
    if (subset.size() == k) add_subset(subset, subsets);
}

// Pair seeds come in ascending error, with ties ordered by the pair itself, and single-qubit seeds
// follow. Both loops stop at max_subsets.
std::vector<std::vector<std::int32_t>> FidelityLayoutSearch::candidate_subsets(std::size_t k) const {
    std::vector<std::vector<std::int32_t>> subsets;
    std::vector<std::pair<double, std::pair<int, int>>> pairs;
    for (const auto& [pair, error] : m_param.fidelity_data.pair_errors) pairs.push_back({error, pair});
    std::sort(pairs.begin(), pairs.end());
    for (const auto& [error, pair] : pairs) {
        if (subsets.size() >= max_subsets) return subsets;
        grow_subset({pair.first, pair.second}, k, subsets);
    }
    std::vector<std::int32_t> qubits(m_param.chip_topology.physical_qubits.begin(),
                                     m_param.chip_topology.physical_qubits.end());
    std::sort(qubits.begin(), qubits.end(), [&](std::int32_t x, std::int32_t y) { return qubit_order(x, y); });
    for (std::int32_t q : qubits) {
        if (subsets.size() >= max_subsets) break;
        grow_subset({q}, k, subsets);
    }
    return subsets;
}

// A qubit's weight is its gate count plus its measurement count plus twice its pair count. A qubit
// in three two-qubit gates and one measurement weighs 7. Heavier qubits are placed first, so later
// choices see their pair costs.
std::vector<std::int32_t> FidelityLayoutSearch::placement_order() const {
    std::unordered_map<std::int32_t, std::uint64_t> weight;
    for (std::int32_t q : m_profile.profile_qubits) weight[q] = 0;
    for (const auto& [q, c] : m_profile.gate_counts) weight[q] += c;
    for (const auto& [q, c] : m_profile.measure_counts) weight[q] += c;
    for (const auto& [pair, c] : m_profile.pair_counts) {
        weight[pair.first] += 2 * c;
        weight[pair.second] += 2 * c;
    }
    std::vector<std::int32_t> order(m_profile.profile_qubits.begin(), m_profile.profile_qubits.end());
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t x, std::int32_t y) {
        return weight[x] > weight[y] || (weight[x] == weight[y] && x < y);
    });
    return order;
}

// Only pairs whose other endpoint is already placed are counted. The first qubit placed is
// therefore judged on its own gate and readout errors alone.
double FidelityLayoutSearch::placement_cost(std::int32_t a, std::int32_t r, const Layout& partial) const {
    double cost = 0.0;
    if (const auto it = m_profile.gate_counts.find(a); it != m_profile.gate_counts.end())
        cost += double(it->second) * gate_error(r);
    if (const auto it = m_profile.measure_counts.find(a); it != m_profile.measure_counts.end())
        cost += double(it->second) * readout_error(r);
    for (const auto& [pair, count] : m_profile.pair_counts) {
        if (pair.first != a && pair.second != a) continue;
        const std::int32_t other = pair.first == a ? pair.second : pair.first;
        const auto placed = partial.find(other);
        if (placed == partial.end()) continue;
        cost += double(count) * pair_cost(r, placed->second);
    }
    return cost;
}

// Depth-first search: at depth i, free physical qubits for logical[i] are tried in ascending
// placement cost, with index breaking ties. The first leaf is the greedy layout and later leaves
// come from backtracking. partial and used are restored after each try, and the search stops once
// out holds max_layouts.
void FidelityLayoutSearch::place(std::size_t i, const std::vector<std::int32_t>& logical,
                                 const std::vector<std::int32_t>& physical, Layout& partial,
                                 std::set<std::int32_t>& used, std::vector<Layout>& out) const {
    if (out.size() >= max_layouts) return;
    if (i == logical.size()) {
        out.push_back(partial);
        return;
    }
    const std::int32_t a = logical[i];
    std::vector<std::pair<double, std::int32_t>> options;
    for (std::int32_t r : physical)
        if (!used.count(r)) options.push_back({placement_cost(a, r, partial), r});
    std::stable_sort(options.begin(), options.end(), [](const auto& x, const auto& y) {
        return x.first < y.first || (x.first == y.first && x.second < y.second);
    });
    for (const auto& [cost, r] : options) {
        partial[a] = r;
        used.insert(r);
        place(i + 1, logical, physical, partial, used, out);
        partial.erase(a);
        used.erase(r);
        if (out.size() >= max_layouts) return;
    }
}

std::vector<FidelityLayoutSearch::Layout> FidelityLayoutSearch::enumerate_layouts(
    const std::vector<std::int32_t>& subset) const {
    const std::vector<std::int32_t> logical = placement_order();
    std::vector<std::int32_t> physical(subset);
    std::sort(physical.begin(), physical.end(), [&](std::int32_t x, std::int32_t y) { return qubit_order(x, y); });
    std::vector<Layout> out;
    Layout partial;
    std::set<std::int32_t> used;
    place(0, logical, physical, partial, used, out);
    return out;
}

// The profile is reset on every call. Measurements count each target qubit, other one- and
// two-qubit gates count through qubits(), and gates on three or more qubits are neither counted
// nor added to profile_qubits.
FidelityLayoutSearch::Layout FidelityLayoutSearch::run(const DAGQCircuit& dag) {
    m_profile = CircuitProfile{};
    for (const QGate& gate : dag.gates()) {
        const QubitVector qs = gate.qubits();
        if (gate.gate_type() == GateType::Measure) {
            for (Qubit q : gate.target_qubits()) {
                ++m_profile.measure_counts[std::int32_t(q)];
                m_profile.profile_qubits.insert(std::int32_t(q));
            }
        } else if (qs.size() == 1) {
            ++m_profile.gate_counts[std::int32_t(qs[0])];
            m_profile.profile_qubits.insert(std::int32_t(qs[0]));
        } else if (qs.size() == 2) {
            const auto a = std::int32_t(qs[0]), b = std::int32_t(qs[1]);
            ++m_profile.pair_counts[{std::min(a, b), std::max(a, b)}];
            m_profile.profile_qubits.insert(a);
            m_profile.profile_qubits.insert(b);
        }
    }
    const std::size_t k = m_profile.profile_qubits.size();
    // An empty profile gives an empty layout. If no subset of k connected qubits is found, best
    // also stays empty.
    if (k == 0) return {};
    Layout best;
    double best_cost = kInfinity;
    for (const auto& subset : candidate_subsets(k))
        for (const Layout& layout : enumerate_layouts(subset)) {
            // Every logical qubit must be mapped before layout_cost is called, so shorter layouts
            // are skipped.
            if (layout.size() != k) continue;
            const double cost = layout_cost(layout);
            if (cost < best_cost) {  // NaN and infinity never win
                best_cost = cost;
                best = layout;
            }
        }
    return best;
}

}  // namespace Tavro3
