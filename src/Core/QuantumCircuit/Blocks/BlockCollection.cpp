// Fusion of a program's gates into blocks of at most `limit` qubits, each
// replaced by one gate carrying the block's unitary.
#include <algorithm>
#include <deque>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/QProg.h"

namespace Tavro3 {

std::vector<std::vector<std::uint64_t>> get_gate_layers(const std::vector<QubitVector>& gate_qubits) {
    // A gate's layer is one past the deepest layer of the earlier gates that
    // share a qubit with it; track the deepest layer seen on each qubit.
    std::unordered_map<Qubit, std::size_t> next_free_layer;
    std::vector<std::vector<std::uint64_t>> layers;
    for (std::size_t g = 0; g < gate_qubits.size(); ++g) {
        if (gate_qubits[g].empty()) continue;
        std::size_t layer = 0;
        for (Qubit q : gate_qubits[g]) {
            const auto it = next_free_layer.find(q);
            if (it != next_free_layer.end()) layer = std::max(layer, it->second);
        }
        for (Qubit q : gate_qubits[g]) next_free_layer[q] = layer + 1;
        if (layers.size() <= layer) layers.resize(layer + 1);
        layers[layer].push_back(g);
    }
    return layers;
}

namespace {

struct Block {
    std::vector<int> gates;  // in joining order; the first opened the block
    QubitVector qubits;      // every qubit of its gates, each once
    std::size_t opening_layer = 0;

    bool has(Qubit q) const { return std::find(qubits.begin(), qubits.end(), q) != qubits.end(); }
};

// The grouping of gates into blocks, with the block dependency graph kept up
// to date as gates are placed: an edge X -> Y whenever a gate of Y directly
// follows a gate of X on some qubit.
class BlockGrouping {
public:
    BlockGrouping(const std::vector<QubitVector>& gate_qubits, std::size_t limit)
        : m_qubits(gate_qubits), m_limit(limit), m_block_of(gate_qubits.size(), -1),
          m_layer_of(gate_qubits.size(), 0), m_predecessors(gate_qubits.size()) {
        // Predecessor of each gate on each of its qubits: the gate just before
        // it on that qubit's wire, or -1.
        std::unordered_map<Qubit, int> last_on_wire;
        for (std::size_t g = 0; g < gate_qubits.size(); ++g) {
            for (Qubit q : gate_qubits[g]) {
                const auto it = last_on_wire.find(q);
                m_predecessors[g].push_back(it == last_on_wire.end() ? -1 : it->second);
                last_on_wire[q] = static_cast<int>(g);
            }
        }
    }

    void run(const std::vector<std::vector<std::uint64_t>>& layers) {
        for (std::size_t l = 0; l < layers.size(); ++l) {
            for (std::size_t i = 0; i < layers[l].size(); ++i) {
                check_cancelled();
                const int g = static_cast<int>(layers[l][i]);
                m_layer_of[g] = l;
                place(g, i == 0 ? -1 : static_cast<int>(layers[l][i - 1]));
            }
        }
    }

    // Blocks in an order that places every block after the blocks it depends on.
    std::vector<int> block_order() const {
        std::vector<int> in_degree(m_blocks.size(), 0);
        for (const auto& succ : m_successors) {
            for (int s : succ) ++in_degree[s];
        }
        std::deque<int> queue;
        for (std::size_t b = 0; b < m_blocks.size(); ++b) {
            if (in_degree[b] == 0) queue.push_back(static_cast<int>(b));
        }
        std::vector<int> order;
        while (!queue.empty()) {
            check_cancelled();
            const int b = queue.front();
            queue.pop_front();
            order.push_back(b);
            for (int s : m_successors[b]) {
                if (--in_degree[s] == 0) queue.push_back(s);
            }
        }
        if (order.size() != m_blocks.size()) {
            // Joins are checked against cycles, so this cannot happen.
            throw std::logic_error("QProg::collect_nq_blocks formed a dependency cycle");
        }
        return order;
    }

    const std::vector<Block>& blocks() const { return m_blocks; }

private:
    void place(int g, int previous_in_layer) {
        const auto& qs = m_qubits[g];
        std::vector<int> pred_blocks;  // block of each existing predecessor, per qubit order
        for (int p : m_predecessors[g]) {
            if (p >= 0) pred_blocks.push_back(m_block_of[p]);
        }
        std::size_t threshold = 0;  // rule d compares a block's opening layer with it

        if (qs.size() == 2 && pred_blocks.size() == 2) {
            const int x = pred_blocks[0];
            const int y = pred_blocks[1];
            if (x == y) return join(g, x);  // both predecessors in one block
            threshold = static_cast<std::size_t>(
                std::max(m_blocks[x].gates.front(), m_blocks[y].gates.front()));
            if (m_blocks[x].opening_layer != m_blocks[y].opening_layer) {
                const int later = m_blocks[x].opening_layer > m_blocks[y].opening_layer ? x : y;
                const Block& t = m_blocks[later];
                const bool one_new = t.has(qs[0]) != t.has(qs[1]);
                if (t.qubits.size() < m_limit && one_new) return join_or_open(g, later);
            }
        } else if (pred_blocks.size() == 1) {
            const int b = pred_blocks[0];
            std::size_t count = m_blocks[b].qubits.size();
            for (Qubit q : qs) count += m_blocks[b].has(q) ? 0 : 1;
            if (count <= m_limit) return join(g, b);  // no new dependency
        }

        // Rule d: join the block of the previous gate of the layer when it is
        // disjoint from g, small enough and not opened before the threshold.
        if (previous_in_layer < 0) return open(g);
        const int r = m_block_of[previous_in_layer];
        const Block& rb = m_blocks[r];
        const bool disjoint = std::none_of(qs.begin(), qs.end(), [&](Qubit q) { return rb.has(q); });
        if (rb.opening_layer >= threshold && disjoint && rb.qubits.size() + qs.size() <= m_limit) {
            return join_or_open(g, r);
        }
        open(g);
    }

    // Joins unless the join would close a dependency cycle (the target block
    // already reaching a block that holds one of g's predecessors).
    void join_or_open(int g, int target) {
        for (int p : m_predecessors[g]) {
            if (p >= 0 && m_block_of[p] != target && reaches(target, m_block_of[p])) return open(g);
        }
        join(g, target);
    }

    bool reaches(int from, int to) const {
        std::vector<char> seen(m_blocks.size(), 0);
        std::vector<int> stack{from};
        seen[from] = 1;
        while (!stack.empty()) {
            check_cancelled();
            const int b = stack.back();
            stack.pop_back();
            if (b == to) return true;
            for (int s : m_successors[b]) {
                if (!seen[s]) {
                    seen[s] = 1;
                    stack.push_back(s);
                }
            }
        }
        return false;
    }

    void join(int g, int b) {
        Block& block = m_blocks[b];
        block.gates.push_back(g);
        for (Qubit q : m_qubits[g]) {
            if (!block.has(q)) block.qubits.push_back(q);
        }
        assign(g, b);
    }

    void open(int g) {
        Block block;
        block.gates.push_back(g);
        for (Qubit q : m_qubits[g]) {
            if (!block.has(q)) block.qubits.push_back(q);
        }
        block.opening_layer = m_layer_of[g];
        m_blocks.push_back(std::move(block));
        m_successors.emplace_back();
        assign(g, static_cast<int>(m_blocks.size()) - 1);
    }

    void assign(int g, int b) {
        m_block_of[g] = b;
        for (int p : m_predecessors[g]) {
            if (p >= 0 && m_block_of[p] != b) m_successors[m_block_of[p]].insert(b);
        }
    }

    const std::vector<QubitVector>& m_qubits;
    std::size_t m_limit;
    std::vector<int> m_block_of;
    std::vector<std::size_t> m_layer_of;
    std::vector<std::vector<int>> m_predecessors;
    std::vector<Block> m_blocks;
    std::vector<std::set<int>> m_successors;
};

}  // namespace

QProg QProg::collect_nq_blocks(std::int32_t limit) const {
    if (limit < 2) throw std::invalid_argument("QProg::collect_nq_blocks needs a block size of at least 2");

    std::vector<QGate> gates;
    std::vector<QubitVector> gate_qubits;
    for (auto& gate : expanded_gates(false)) {
        check_cancelled();
        const auto type = static_cast<std::int32_t>(gate.gate_type());
        if (type >= GateType::BARRIER && type != GateType::Measure) continue;  // BARRIER, ECHO, IDLE
        if (gate.qubits_num() != 1 && gate.qubits_num() != 2) {
            throw std::runtime_error(
                "QProg::collect_nq_blocks not support circuits with more than two qubits");
        }
        QubitVector qs = gate.qubits();
        if (qs.size() == 2 && qs[0] == qs[1]) {
            throw std::runtime_error("QProg::collect_nq_blocks: a gate names qubit " +
                                     std::to_string(qs[0]) + " twice");
        }
        gate_qubits.push_back(std::move(qs));
        gates.push_back(std::move(gate));
    }

    BlockGrouping grouping(gate_qubits, static_cast<std::size_t>(limit));
    grouping.run(get_gate_layers(gate_qubits));

    QProg result;
    for (int b : grouping.block_order()) {
        check_cancelled();
        const Block& block = grouping.blocks()[b];
        std::vector<QGate> block_gates;
        block_gates.reserve(block.gates.size());
        for (int g : block.gates) block_gates.push_back(gates[g]);
        QubitVector block_qubits = block.qubits;
        result.append(block_to_gate(block_gates, block_qubits));
    }
    for (const auto& node : measures()) result.append(node);
    return result;
}

}  // namespace Tavro3
