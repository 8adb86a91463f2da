// The routing pass: the remap-only road for complete layouts, one sweep for a
// given layout, and otherwise two racing trials on two threads (on the
// calling thread, one after the other, where no thread fits).
#include "Transpiler/RoutingPass.h"

#include <algorithm>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/ThreadStart.h"

namespace Tavro3 {

namespace {

// Barriers are skipped or remapped on their own, never routed.
bool is_barrier(const QGate& gate) { return gate.gate_type() == GateType::BARRIER; }

}  // namespace

// Everything the two trials share: read-only gate data, and the flags and the
// promise through which the first finished trial hands over its result.
struct RoutingPass::TrialData {
    // Points at the caller's parameter, which outlives both trials because run joins them before
    // it returns.
    const TranspilationParameter* param = nullptr;
    // reversed holds the same gates back to front; the qubit and partner lists of each direction
    // use indices into that direction's own gate list.
    std::vector<QGate> forward, reversed;
    GateQubitLists forward_qubits, reversed_qubits;
    // Sorted and free of duplicates, so spare labels can be found by binary search.
    std::vector<std::uint64_t> circuit_qubits;
    // Physical qubit numbers that are not also used as circuit qubit labels.
    std::vector<std::int32_t> spare_labels;
    PartnerLists forward_partners, reversed_partners;
    // Indices in the forward list only.
    std::set<std::size_t> one_qubit_gates;

    // stop[t] asks trial t to give up; finished is set by the first trial to publish, a value or
    // an error.
    std::atomic<bool> stop[2] = {false, false};
    std::atomic<bool> finished{false};
    // Each trial's starting layout, refined in place by its sweeps.
    std::unordered_map<int, int> layouts[2];
    // Set exactly once, guarded by finished.
    std::promise<std::pair<DAGQCircuit, std::int32_t>> result;
    std::mutex error_mutex;
    // The first error of a trial that lost the race, kept under error_mutex.
    std::exception_ptr first_error;
};

// Routing runs only through run on a DAG; operate always throws.
DAGQCircuit RoutingPass::operate(const QCircuit&, const TranspilationParameter&) {
    throw std::runtime_error(
        "RoutingPass::operate(const QCircuit& circuit, const TranspilationParameter& param): this "
        "function is deprecated");
}

// Logical qubits missing from the layout take free physical qubits from the back of the free list,
// in gate order; the caller's layout receives these additions too.
void RoutingPass::remap_only(DAGQCircuit& dag, std::unordered_map<int, int>& layout,
                             const TranspilationParameter& param) const {
    std::vector<std::int32_t> places(layout.size(), -1);
    std::set<int> used;
    for (const auto& [logical, physical] : layout) {
        if (std::size_t(logical) >= places.size()) places.resize(std::size_t(logical) + 1, -1);
        places[logical] = physical;
        used.insert(physical);
    }
    std::vector<int> free;
    for (std::int32_t q : param.chip_topology.physical_qubits)
        if (!used.count(q)) free.push_back(q);
    const std::vector<QGate> gates = dag.gates();
    for (const QGate& gate : gates) {
        if (is_barrier(gate)) continue;
        for (Qubit q : gate.qubits()) {
            // Qubits already placed, by the layout or by an earlier gate, keep their place.
            if (q < places.size() && places[q] != -1) continue;
            if (free.empty())
                throw std::runtime_error(fmt::format(
                    "RoutingPass: no free physical qubit left for qubit {} of gate {}.", q, gate.name()));
            if (q >= places.size()) places.resize(q + 1, -1);
            places[q] = free.back();
            layout[int(q)] = free.back();
            free.pop_back();
        }
    }
    DAGQCircuit routed;
    for (const QGate& gate : gates) {
        if (is_barrier(gate)) {
            QubitVector mapped;
            for (Qubit q : gate.qubits())
                if (q < places.size() && places[q] != -1) mapped.push_back(Qubit(places[q]));
            routed.append_gate(gate_implementation().implement(GateType::BARRIER, mapped, {}, {}));
        } else {
            routed.append_gate(remap_gate(gate, places));
        }
    }
    // The routed DAG replaces the input wholesale.
    dag = std::move(routed);
    dag.layout = layout;
}

// Two layout-only sweeps, forward then reversed, refine the starting layout; a third, forward
// sweep emits the routed circuit from the layout they leave. Between sweeps the trial quits once
// another trial has published.
void RoutingPass::run_trial(TrialData& data, int trial) const {
    try {
        const ChipTopology& topology = data.param->chip_topology;
        const std::string& method = data.param->routing_method;
        auto& layout = data.layouts[trial];
        DAGQCircuit scratch;
        if (data.finished.load()) return;
        sweep(scratch, data.forward, data.forward_qubits, data.circuit_qubits, data.spare_labels,
              data.forward_partners, data.one_qubit_gates, topology, layout, data.stop[trial], method, true);
        if (data.finished.load()) return;
        DAGQCircuit scratch2;
        sweep(scratch2, data.reversed, data.reversed_qubits, data.circuit_qubits, data.spare_labels,
              data.reversed_partners, data.one_qubit_gates, topology, layout, data.stop[trial], method, true);
        if (data.finished.load()) return;
        DAGQCircuit routed;
        sweep(routed, data.forward, data.forward_qubits, data.circuit_qubits, data.spare_labels,
              data.forward_partners, data.one_qubit_gates, topology, layout, data.stop[trial], method, false);
        // A sweep returns early when its stop flag is set and leaves routed partial, so that
        // result must not be published.
        if (data.stop[trial].load()) return;  // the other trial already won
        // exchange lets exactly one trial set the promise; the winner then stops the other.
        if (!data.finished.exchange(true)) {
            data.result.set_value({std::move(routed), std::int32_t(trial)});
            for (int other = 0; other < 2; ++other)
                if (other != trial) data.stop[other].exchange(true);
        }
    } catch (...) {
        // The first trial to finish publishes, an error included, so that the
        // caller never waits for a result that cannot come.
        if (!data.finished.exchange(true)) {
            data.result.set_exception(std::current_exception());
            for (int other = 0; other < 2; ++other)
                if (other != trial) data.stop[other].exchange(true);
        } else {
            // A later error is kept in first_error for the case where nothing was published.
            std::lock_guard<std::mutex> lock(data.error_mutex);
            if (!data.first_error) data.first_error = std::current_exception();
        }
    }
}

void RoutingPass::run(DAGQCircuit& dag, const TranspilationParameter& param) {
    // Nothing is routed when no_topology is set.
    if (no_topology) return;
    std::unordered_map<int, int> layout = dag.layout;
    const ChipTopology& topology = param.chip_topology;
    const std::vector<QGate> gates = dag.gates();

    // A complete layout needs no SWAPs, only relabelling.
    if (dag.layout_complete && !layout.empty()) {
        remap_only(dag, layout, param);
        return;
    }

    TrialData data;
    data.param = &param;
    {
        std::vector<std::uint64_t> qubits;
        for (const QGate& gate : gates)
            for (Qubit q : gate.qubits()) qubits.push_back(q);
        std::sort(qubits.begin(), qubits.end());
        qubits.erase(std::unique(qubits.begin(), qubits.end()), qubits.end());
        data.circuit_qubits = std::move(qubits);
    }
    // Relies on circuit_qubits being sorted, as built just above.
    for (std::int32_t q : topology.physical_qubits)
        if (!std::binary_search(data.circuit_qubits.begin(), data.circuit_qubits.end(), std::uint64_t(q)))
            data.spare_labels.push_back(q);
    const std::vector<std::int64_t>& path = topology.topology_path;
    // Each circuit qubit needs a place of its own on the topology path for the starting layouts
    // below.
    if (path.size() < data.circuit_qubits.size())
        throw std::runtime_error(fmt::format(
            "RoutingPass: circuit uses more qubits than topology path supports. circuit_qubits_size={}, "
            "topology_path_size={}.",
            data.circuit_qubits.size(), path.size()));

    data.forward = gates;
    data.reversed.assign(gates.rbegin(), gates.rend());
    const std::size_t n = gates.size();
    data.forward_qubits.assign(n, {});
    data.reversed_qubits.assign(n, {});
    std::vector<TwoQubitRecord> forward_records, reversed_records;
    // Barriers leave empty qubit lists; two-qubit gates add a record holding their index in their
    // own direction's list; one-qubit gates keep their first target; anything wider throws.
    auto prepare = [&](const QGate& gate, std::size_t k, bool forward) {
        if (is_barrier(gate)) return;
        const QubitVector qs = gate.qubits();
        auto& lists = forward ? data.forward_qubits : data.reversed_qubits;
        if (qs.size() == 2) {
            (forward ? forward_records : reversed_records).push_back({qs[0], qs[1], k});
            lists[k] = {qs[0], qs[1]};
        } else if (qs.size() == 1) {
            lists[k] = {gate.target_qubits().at(0)};
            if (forward) data.one_qubit_gates.insert(k);
        } else {
            throw std::runtime_error(fmt::format(
                forward ? "RoutingPass: unsupported gate arity. gate_index={}, qubits_num={}; supported arity is 1 "
                          "or 2."
                        : "RoutingPass: unsupported gate arity in reverse pass. gate_index={}, qubits_num={}; "
                          "supported arity is 1 or 2.",
                k, gate.qubits_num()));
        }
    };
    // Index k of reversed is gate n-1-k of forward.
    for (std::size_t k = 0; k < n; ++k) {
        check_cancelled();
        prepare(data.forward[k], k, true);
        prepare(data.reversed[k], k, false);
    }
    data.forward_partners = build_partner_lists(forward_records);
    data.reversed_partners = build_partner_lists(reversed_records);

    // A given but incomplete layout is routed in one emitting sweep whose stop flag never rises;
    // the sweep writes its final layout back into layout.
    if (!layout.empty()) {
        DAGQCircuit routed;
        std::atomic<bool> never{false};
        sweep(routed, data.forward, data.forward_qubits, data.circuit_qubits, data.spare_labels,
              data.forward_partners, data.one_qubit_gates, topology, layout, never, param.routing_method, false);
        dag = std::move(routed);
        dag.layout = layout;
        return;
    }

    // Trial 0 lays the sorted circuit qubits along the topology path, trial 1 lays them in reverse
    // order: for qubits {0,2,5} and path [4,1,3], trial 0 maps 0→4, 2→1, 5→3 and trial 1 maps 5→4,
    // 2→1, 0→3.
    const std::size_t count = data.circuit_qubits.size();
    for (std::size_t i = 0; i < count; ++i) {
        data.layouts[0][int(data.circuit_qubits[i])] = int(path[i]);
        data.layouts[1][int(data.circuit_qubits[count - 1 - i])] = int(path[i]);
    }
    // The future is taken before any trial can set the promise.
    auto future = data.result.get_future();
    // Each trial runs on a thread of its own where one fits (ThreadStart.h).
    // The trials whose thread did not start run here, in trial order, while
    // the started ones race them: with no thread at all, trial 0 finishes
    // first and wins, and trial 1 then ends at its first look at the flag.
    std::atomic<int> ended{0};
    threading::StartedThreads trials = threading::start_threads(2, [this, &data, &ended](int t) {
        run_trial(data, t);
        // ended counts the started threads that have returned, which the wait below compares
        // against.
        ended.fetch_add(1);
    });
    // The loop below runs the trials numbered from started upwards on this thread.
    const int started = trials.count();
    // Ctrl-C stops every trial through its stop flag: a trial on this thread
    // publishes Cancelled (or leaves it to the relay when the other won).
    CancellationRelay relay;
    try {
        for (int t = started; t < 2; ++t) run_trial(data, t);
        relay.wait_until([&] { return ended.load() == started; },
                         [&] { data.stop[0] = data.stop[1] = true; });
    } catch (...) {
        // On any exception here both trials are stopped and their threads joined before it
        // propagates.
        data.stop[0] = data.stop[1] = true;
        trials.join();
        throw;
    }
    trials.join();
    // Without a published result, a stored trial error is rethrown, and otherwise a generic error
    // is thrown.
    if (!data.finished.load()) {
        if (data.first_error) std::rethrow_exception(data.first_error);
        throw std::runtime_error("RoutingPass: no routing trial finished.");
    }
    auto [routed, trial] = future.get();  // rethrows a published error
    dag = std::move(routed);
    // The DAG takes the winning trial's final layout.
    dag.layout = data.layouts[trial];
}

}  // namespace Tavro3
