#pragma once
// The fidelity layout: among placements of the circuit on small connected
// subsets of the chip, the one with the smallest expected error from the
// calibration data (one-qubit, readout and pair errors).
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/TranspilationParameter.h"

namespace Tavro3 {

// How often the circuit uses each qubit and qubit pair.
struct CircuitProfile {
    std::unordered_map<std::int32_t, std::uint64_t> gate_counts;
    std::unordered_map<std::int32_t, std::uint64_t> measure_counts;
    std::map<std::pair<std::int32_t, std::int32_t>, std::uint64_t> pair_counts;
    std::set<std::int32_t> profile_qubits;
};

class FidelityLayoutSearch {
public:
    using Layout = std::unordered_map<std::int32_t, std::int32_t>;

    explicit FidelityLayoutSearch(const TranspilationParameter& param);
    // The cheapest complete layout of finite cost, or an empty map.
    Layout run(const DAGQCircuit& dag);

    double gate_error(std::int32_t q) const;
    double readout_error(std::int32_t q) const;
    double pair_error(std::int32_t a, std::int32_t b) const;
    double average_pair_error() const;
    double pair_cost(std::int32_t u, std::int32_t v) const;
    double layout_cost(const Layout& layout) const;

    std::uint64_t max_subsets = 32;
    std::uint64_t max_layouts = 256;
    double hop_weight = 1.0;
    double nonadjacent_penalty = 1000.0;

private:
    std::vector<std::vector<std::int32_t>> candidate_subsets(std::size_t k) const;
    void grow_subset(const std::vector<std::int32_t>& seed, std::size_t k,
                     std::vector<std::vector<std::int32_t>>& subsets) const;
    void add_subset(const std::vector<std::int32_t>& subset, std::vector<std::vector<std::int32_t>>& subsets) const;
    std::vector<Layout> enumerate_layouts(const std::vector<std::int32_t>& subset) const;
    std::vector<std::int32_t> placement_order() const;
    void place(std::size_t i, const std::vector<std::int32_t>& logical, const std::vector<std::int32_t>& physical,
               Layout& partial, std::set<std::int32_t>& used, std::vector<Layout>& out) const;
    double placement_cost(std::int32_t a, std::int32_t r, const Layout& partial) const;
    bool qubit_order(std::int32_t x, std::int32_t y) const;
    bool neighbour_order(std::int32_t t, std::int32_t x, std::int32_t y) const;
    static double mean(const std::unordered_map<int, double>& values);

    const TranspilationParameter& m_param;
    std::vector<std::vector<std::int32_t>> m_distances;
    CircuitProfile m_profile;
};

}  // namespace Tavro3
