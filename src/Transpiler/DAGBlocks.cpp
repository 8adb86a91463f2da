// Read-only analyses of a DAG with built edges: blocks of gates on one qubit
// pair around a two-qubit seed, and chains of gates of chosen kinds.
#include <algorithm>
#include <deque>
#include <stdexcept>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Transpiler/DAGQCircuit.h"

namespace Tavro3 {

namespace {

// Projectors are not unitary: they never join a block.
bool joins_as_one_qubit(const QGate& gate) { return gate.qubits_num() == 1 && !is_projector_gate(gate); }

}  // namespace

std::vector<Block2q> DAGQCircuit::collect_2q_blocks() const {
    std::vector<Block2q> blocks;
    blocks.reserve(vertex_index.size());
    std::vector<char> visited(vertex_index.size(), 0);
    // member_of[id]: 1 + the number of the block that holds the vertex, 0 for none.
    std::vector<std::size_t> member_of(vertex_index.size(), 0);
    // walked[id]: kBackward and kForward once the vertex's edges were followed
    // that way. Each vertex is followed once each way, so every walk ends
    // whatever the edges (a vertex listed among its own neighbours included).
    constexpr char kBackward = 1, kForward = 2;
    std::vector<char> walked(vertex_index.size(), 0);
    const auto first_walk = [&](std::uint32_t id, char way) {
        if (walked[id] & way) return false;
        walked[id] |= way;
        return true;
    };
    std::deque<std::uint32_t> queue;

    for (const DAGVertex& seed : vertices) {
        check_cancelled();
        if (static_cast<int>(seed.gate.gate_type()) >= static_cast<int>(GateType::BARRIER) ||
            is_projector_gate(seed.gate)) {
            visited[seed.id] = 1;
            continue;
        }
        if (seed.gate.qubits_num() != 2 || visited[seed.id]) continue;

        QubitVector seed_qubits = seed.gate.qubits();
        Block2q block;
        block.qubits.assign(seed_qubits.begin(), seed_qubits.end());
        block.vertex_ids.reserve(32);
        const auto in_pair = [&](Qubit q) {
            return std::find(seed_qubits.begin(), seed_qubits.end(), q) != seed_qubits.end();
        };
        const std::size_t mark = blocks.size() + 1;
        const auto take = [&](const DAGVertex& v) {
            if (visited[v.id]) return;
            block.vertex_ids.push_back(v.id);
            visited[v.id] = 1;
            member_of[v.id] = mark;
        };

        // Backward: the one-qubit gates that lead into the seed.
        queue.push_back(std::uint32_t(seed.id));
        while (!queue.empty()) {
            check_cancelled();
            const DAGVertex& v = *vertex_index[queue.front()];
            queue.pop_front();
            if (!first_walk(std::uint32_t(v.id), kBackward)) continue;
            take(v);
            for (const DAGVertex* p : v.predecessors)
                if (!visited[p->id] && joins_as_one_qubit(p->gate)) queue.push_back(std::uint32_t(p->id));
        }
        std::reverse(block.vertex_ids.begin(), block.vertex_ids.end());

        // Forward: one-qubit gates after it, and two-qubit gates on the same
        // pair once every one of their inputs is in the block.
        queue.push_back(std::uint32_t(seed.id));
        while (!queue.empty()) {
            check_cancelled();
            const DAGVertex& v = *vertex_index[queue.front()];
            queue.pop_front();
            if (!first_walk(std::uint32_t(v.id), kForward)) continue;
            take(v);
            const std::vector<const DAGVertex*> next(v.successors.begin(), v.successors.end());
            for (const DAGVertex* s : next) {
                const std::size_t width = s->gate.qubits_num();
                if (width > 2)
                    throw std::runtime_error("collect_2q_blocks not support more then 2q gate.");
                if (is_projector_gate(s->gate)) continue;
                if (width == 1) {
                    queue.push_back(std::uint32_t(s->id));
                    continue;
                }
                if (v.successors.size() != 1) continue;
                const QubitVector qs = s->gate.qubits();
                if (!std::all_of(qs.begin(), qs.end(), in_pair)) continue;
                const bool inputs_in_block =
                    std::all_of(s->predecessors.begin(), s->predecessors.end(),
                                [&](const DAGVertex* p) { return member_of[p->id] == mark; });
                if (inputs_in_block) queue.push_back(std::uint32_t(s->id));
            }
        }
        if (!block.vertex_ids.empty()) blocks.push_back(std::move(block));
    }
    return blocks;
}

std::vector<std::vector<int>> DAGQCircuit::collect_runs(std::set<int> types) const {
    std::vector<std::vector<int>> runs;
    std::vector<char> visited(vertex_index.size(), 0);
    for (const DAGVertex& start : vertices) {
        if (visited[start.id] || types.count(static_cast<int>(start.gate.gate_type())) == 0) continue;
        std::vector<int> run;
        // The chain from a vertex is the same whichever run reaches it, and a
        // visited vertex's chain was followed to its end when it was marked:
        // stop there, so that every vertex is followed once.
        for (const DAGVertex* a = &start; !visited[a->id];) {
            run.push_back(static_cast<int>(a->id));
            visited[a->id] = 1;
            if (a->successors.size() != 1) break;
            a = a->successors.front();
            if (types.count(static_cast<int>(a->gate.gate_type())) == 0) break;
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

}  // namespace Tavro3
