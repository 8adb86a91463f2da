#pragma once
// The SWAP-routing pass: after it every two-qubit gate acts on two physical
// qubits joined by an edge of the chip topology, and the DAG's layout holds
// where each logical qubit ends up. Without a layout two trials with different
// initial mappings race on two threads and the first to finish wins; where no
// thread fits in the address-space room they run on the calling thread, one
// after the other, and the first (trial 0) wins.
#include <atomic>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Transpiler/TranspilationPass.h"

namespace Tavro3 {

// Per logical qubit, its two-qubit gates in list order: (gate index, partner).
using PartnerLists = std::vector<std::list<std::pair<std::int32_t, std::int32_t>>>;
// Per gate, the qubits a sweep routes by: two for a two-qubit gate (controls
// first), the target of a one-qubit gate, none for a barrier.
using GateQubitLists = std::vector<std::vector<std::uint64_t>>;

// A two-qubit gate in a gate list: its two qubits and its index.
struct TwoQubitRecord {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::size_t gate = 0;
};

PartnerLists build_partner_lists(const std::vector<TwoQubitRecord>& records);
// Per gate, the one-qubit gates to emit just before it: those met on either of
// its qubits since that qubit's last two-qubit gate.
std::vector<std::vector<std::uint64_t>> attach_single_qubit_gates(const GateQubitLists& gate_qubits);
// A shortest path of physical qubits over the pairs at distance 1, both ends
// included; empty when `to` cannot be reached.
std::vector<std::int32_t> shortest_path(const std::vector<std::vector<std::int32_t>>& distances,
                                        std::int32_t from, std::int32_t to);
// A copy of the gate with every target and control replaced by its place.
QGate remap_gate(const QGate& gate, const std::vector<std::int32_t>& places);

class RoutingPass : public TranspilationPass {
public:
    RoutingPass(const std::string& name, int enabled) : TranspilationPass(name, enabled) {}

    // Always throws: this form is deprecated.
    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;

    // One routing pass over a gate list from `layout` (logical -> physical),
    // which it replaces by the final mapping on a normal end. A set stop flag
    // ends it early, leaving `layout` as it was. With `layout_only` nothing is
    // emitted: only the layout moves.
    void sweep(DAGQCircuit& out, const std::vector<QGate>& gates, const GateQubitLists& gate_qubits,
               const std::vector<std::uint64_t>& circuit_qubits, const std::vector<std::int32_t>& spare_labels,
               PartnerLists partners, std::set<std::size_t> one_qubit_gates, const ChipTopology& topology,
               std::unordered_map<int, int>& layout, const std::atomic<bool>& stop, const std::string& method,
               bool layout_only) const;

    bool no_topology = false;

private:
    struct TrialData;
    void run_trial(TrialData& data, int trial) const;
    void remap_only(DAGQCircuit& dag, std::unordered_map<int, int>& layout,
                    const TranspilationParameter& param) const;
};

}  // namespace Tavro3
