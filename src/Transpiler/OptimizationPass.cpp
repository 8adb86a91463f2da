// Optimisation by level: CNOT cancellation and one-qubit merging (level 1),
// two-qubit block resynthesis to a fixpoint (level 2).
#include "Transpiler/OptimizationPass.h"

#include <atomic>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Transpiler/PassTasks.h"
#include "Transpiler/MatrixHelpers.h"
#include "Transpiler/UnitarySynthesis.h"

namespace Tavro3 {

// is_pre holds only for a pass named "pre" and decides whether level 2 checks the layout and
// rebuilds the DAG first.
OptimizationPass::OptimizationPass(const std::string& name, int enabled)
    : TranspilationPass(name, enabled), is_pre(name == "pre") {}

// This pass works only through run on a DAG; operate always throws.
DAGQCircuit OptimizationPass::operate(const QCircuit&, const TranspilationParameter&) {
    throw std::runtime_error(
        "OptimizationPass::operate(const QCircuit& circuit, const TranspilationParameter& param) "
        "is an unimplemented function");
}

void OptimizationPass::run(DAGQCircuit& dag, const TranspilationParameter& param) {
    // Level 0 leaves the DAG alone; any level other than 0, 1 or 2 throws.
    switch (param.optimization_level) {
        case 0:
            return;
        case 1:
            cancel_cnot_runs(dag);
            merge_single_qubit_gates(dag);
            return;
        case 2:
            if (!is_pre) {
                // A pass not named "pre" skips level 2 when the layout is marked complete yet
                // empty, and otherwise rebuilds the DAG before blocks are collected.
                if (dag.layout_complete && dag.layout.empty()) return;
                dag.build();
            }
            // Each round resynthesises every flagged block; the loop ends on the first round that
            // changes nothing.
            while (resynthesize_2q_blocks(dag)) {
            }
            return;
        default:
            throw std::runtime_error("optimization_level only supports 0,1,2");
    }
}

// Groups compare the qubit vectors position by position, so CNOT(0,1) followed by CNOT(1,0) forms
// two groups and neither is cancelled.
void OptimizationPass::cancel_cnot_runs(DAGQCircuit& dag) {
    std::set<std::uint64_t> marked;
    for (const std::vector<int>& run : dag.collect_runs({static_cast<int>(GateType::CNOT)})) {
        // Groups of consecutive CNOTs on the same qubits: an even group
        // cancels whole, an odd one keeps its first gate.
        std::vector<int> group;
        const auto close_group = [&] {
            // Starting at size % 2 marks all of an even group and all but the first gate of an odd
            // one: a group of three marks positions 1 and 2, leaving one CNOT.
            for (std::size_t i = group.size() % 2; i < group.size(); ++i) marked.insert(std::uint64_t(group[i]));
            group.clear();
        };
        // The last gate of a run has no successor to compare with, so it joins the open group
        // after the loop, which then closes it.
        for (std::size_t i = 0; i + 1 < run.size(); ++i) {
            group.push_back(run[i]);
            const QubitVector here = dag.vertex_index[std::size_t(run[i])]->gate.qubits();
            const QubitVector next = dag.vertex_index[std::size_t(run[i + 1])]->gate.qubits();
            if (here[0] != next[0] || here[1] != next[1]) close_group();
        }
        group.push_back(run.back());
        close_group();
    }
    // All marked vertices are removed in one call, after every run has been scanned.
    dag.remove_vertices(marked);
}

void OptimizationPass::merge_single_qubit_gates(DAGQCircuit& dag) {
    // The gates are copied out before the DAG is cleared and then refilled in the same order.
    const std::vector<QGate> gates = dag.gates();
    if (gates.empty()) return;
    Qubit top = 0;
    for (const QGate& g : gates)
        for (Qubit q : g.qubits()) top = std::max(top, q);
    // One accumulator per wire index, up to the largest qubit used.
    const std::size_t m = std::size_t(top) + 1;
    const Eigen::Matrix2cd identity = Eigen::Matrix2cd::Identity();
    std::vector<Eigen::Matrix2cd> acc(m, identity);
    std::vector<char> pending(m, 0);

    dag.clear();
    dag.vertex_index.reserve(gates.size());
    // Emits one U4 for the pending product unless it equals the identity up to phase within 1e-12,
    // in which case the whole stretch vanishes, as H followed by H does.
    const auto flush = [&](Qubit w) {
        if (pending[w] && !equal_up_to_phase(acc[w], identity, 1e-12)) dag.append_gate(U4(w, acc[w]));
        acc[w] = identity;
        pending[w] = 0;
    };
    for (const QGate& g : gates) {
        check_cancelled();
        const QubitVector qs = g.qubits();
        // Measurements, barriers and projectors stay in place, as do gates on
        // more than one qubit; each flushes the pending merge of its qubits.
        const GateType t = g.gate_type();
        const bool kept = t == GateType::Measure || t == GateType::BARRIER || is_projector_gate(g);
        if (qs.size() == 1 && !kept) {
            const Eigen::Matrix2cd u = g.matrix(true);
            // Multiplying on the left keeps each later gate applied after the earlier ones.
            acc[qs[0]] = u * acc[qs[0]];
            pending[qs[0]] = 1;
            continue;
        }
        for (Qubit w : qs) flush(w);
        dag.append_gate(g);
    }
    // Wires still pending at the end are flushed in index order.
    for (std::size_t w = 0; w < m; ++w) flush(w);
}

// Gives share k a contiguous block of n/threads indices plus at most one leftover index: n=10 and
// threads=4 give {0,1,8}, {2,3,9}, {4,5} and {6,7}.
std::vector<std::size_t> OptimizationPass::thread_share(std::size_t n, unsigned threads, unsigned k) {
    const std::size_t q = n / threads;
    std::vector<std::size_t> share;
    for (std::size_t i = k * q; i < (k + 1) * q; ++i) share.push_back(i);
    if (threads * q + k < n) share.push_back(threads * q + k);
    return share;
}

void OptimizationPass::synthesize_blocks(const DAGQCircuit& dag, const std::vector<Block2q>& blocks,
                                         std::vector<QCircuit>& slots,
                                         std::vector<unsigned char>& flags, unsigned threads) {
    // Used for threads <= 1, checking for cancellation before each block.
    const auto serial = [&] {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            check_cancelled();
            unitary_synthesis(dag, blocks[i], int(i), slots, flags);
        }
    };
    if (threads <= 1) {
        serial();
        return;
    }
    // Each share writes only its own slots and flag bytes.
    CancellationRelay relay;
    run_pass_tasks(threads, relay, [&](std::size_t k) {
        for (std::size_t i : thread_share(blocks.size(), threads, unsigned(k))) {
            // A share stops early once the relay asks for it.
            if (relay.stop_requested()) return;
            check_cancelled();
            unitary_synthesis(dag, blocks[i], int(i), slots, flags);
        }
    });
}

bool OptimizationPass::resynthesize_2q_blocks(DAGQCircuit& dag) {
    const std::vector<Block2q> blocks = dag.collect_2q_blocks();
    const std::size_t n = blocks.size();
    std::vector<QCircuit> slots(n, QCircuit());
    std::vector<unsigned char> flags(n, 0);
    // Threads are used only from kThreadedBlocks blocks upwards.
    synthesize_blocks(dag, blocks, slots, flags, n >= kThreadedBlocks ? kSynthesisThreads : 1);

    std::map<std::uint64_t, std::vector<QGate>> splice;
    std::vector<std::uint64_t> removal;
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
        check_cancelled();
        // A zero flag means the block keeps its own gates.
        if (!flags[i]) continue;
        changed = true;
        const Block2q& block = blocks[i];
        // The replacement goes right after the block's last two-qubit gate.
        std::uint64_t key = block.vertex_ids.front();
        for (std::size_t id : block.vertex_ids)
            if (dag.vertex_index[id]->gate.qubits_num() == 2) key = id;
        std::vector<QGate>& list = splice[key];
        for (QGate& g : slots[i].expanded_gates(false)) list.push_back(std::move(g));
        removal.insert(removal.end(), block.vertex_ids.begin(), block.vertex_ids.end());
    }
    // With nothing flagged the DAG stays untouched and the fixpoint loop in run stops.
    if (!changed) return false;
    // Splicing runs while the anchor vertices still exist, since every key is also in removal; the
    // DAG is then rebuilt and reindexed.
    dag.insert(splice);
    dag.remove_vertexs_need_build(removal);
    dag.build();
    dag.reindex();
    return true;
}

}  // namespace Tavro3
