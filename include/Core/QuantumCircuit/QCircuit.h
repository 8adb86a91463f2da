#pragma once
// The circuit container: an ordered list of gates and nested circuits, with
// circuit-level controls and daggers recorded compactly (control blocks and
// dagger runs) and pushed down onto the gates by expanded_gates().
//
// The stored node order is the effective order: a dagger reverses the nodes
// themselves and marks runs of them as daggered, so a reader applies the nodes
// in stored order, taking the adjoint of each node that lies in a daggered run.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumCircuit/QuantumRegister.h"

namespace Tavro3 {

class QCircuit;

// Node of a circuit: alternative 0 a gate, alternative 1 a nested circuit
// (held by value; a nested circuit is a full copy).
using CircuitNode = std::variant<QGate, QCircuit>;

// A run of `count` consecutive nodes; `dagger` set means each is taken as its adjoint.
struct DaggerSegment {
    std::uint64_t count = 0;
    bool dagger = false;
};

// Opened when the circuit held `count` nodes; it covers the nodes from the
// previous block's count up to (not including) its own count.
struct ControlBlock {
    std::uint64_t count = 0;
    QubitVector controls;
};

class QCircuit {
public:
    QCircuit();
    // Empty circuit whose qubit cache already lists qubits 0 .. n-1; room for
    // 100 * n nodes is reserved.
    explicit QCircuit(std::uint64_t n);
    QCircuit(const QCircuit& other);
    QCircuit(QCircuit&& other) noexcept;
    QCircuit& operator=(const QCircuit& other);
    QCircuit& operator=(QCircuit&& other) noexcept;
    ~QCircuit();

    // Copying, expanding and refreshing the cache walk nested circuits with
    // explicit stacks, so nesting of any depth needs no deeper call stack.
    // Destroying needs no stack at all: it allocates nothing, so it also
    // works when memory has run out. Copies and expansions check for
    // cancellation between nodes.

    // Append a copy as one node; the qubit cache becomes out of date.
    QCircuit& append(QGate gate);
    QCircuit& append(QCircuit circuit);

    // Adds the qubits as controls of every node present now. A qubit that the
    // circuit already uses (target, gate control, nested circuit or earlier
    // circuit control) throws "You have set an illegal control qubit {}.";
    // a refused list, or a failed allocation, leaves the circuit as it was.
    QCircuit& control(const QubitVector& qubits);
    // Every control qubit of the circuit: those a dagger moved onto the nodes,
    // then the first control block's list.
    QubitVector control_qubits() const;
    // Refreshes the cache; the circuit's control qubits followed by the used
    // qubits in first-seen order.
    QubitVector qubits();
    void update_qubit_cache();

    QCircuit dagger() const;
    QCircuit& dagger_in_place();
    bool is_dagger_at(const std::uint64_t& position) const;

    // The effective gate list: nested circuits expanded in place, control
    // blocks and dagger runs pushed down onto the gates. With only_two_qubit,
    // only gates with exactly two qubits (targets plus controls) are kept.
    std::vector<QGate> expanded_gates(bool only_two_qubit = false) const;
    // The same, appended to `out`.
    void append_expanded_gates(std::vector<QGate>& out, bool only_two_qubit) const;

    // Removes every node, control block and dagger run and empties the cache;
    // the names stay.
    void clear();

    const std::string& name() const { return m_name; }
    const std::vector<CircuitNode>& nodes() const { return m_nodes; }
    const std::vector<DaggerSegment>& dagger_segments() const { return m_dagger_segments; }
    const std::vector<ControlBlock>& control_blocks() const { return m_control_blocks; }
    std::uint64_t dagger_count() const { return m_dagger_count; }
    // 1 without nested circuits, else 1 more than the deepest nested circuit
    // appended since the last clear().
    std::uint32_t nesting_depth() const { return m_nesting_depth; }
    // The cache as it stands (refresh first with update_qubit_cache()); its
    // size() is the qubit count.
    const QuantumRegister& qubit_cache() const { return m_qubit_cache; }

private:
    struct ShallowCopy {};
    // Every field but the nodes.
    QCircuit(const QCircuit& other, ShallowCopy);
    // Copies the nodes of `other`, nested circuits deeply, into this circuit's
    // empty node list.
    void copy_nodes_from(const QCircuit& other);
    // Empties the node list, taking nested circuits apart level by level
    // without allocating and without recursion.
    static void release_nodes(std::vector<CircuitNode>& nodes) noexcept;
    // Refreshes this circuit's cache from its nodes; nested caches must be up to date.
    void scan_nodes_into_cache();
    // The control blocks with `qubits` added as controls of every node present
    // now, checked against the used qubits (refreshing the cache) first.
    std::vector<ControlBlock> control_blocks_with(const QubitVector& qubits);
    // Control list that the blocks give to each node, by position.
    std::vector<QubitVector> controls_by_node() const;
    // Moves every block's controls onto the nodes it covers and drops the blocks.
    void push_controls_to_nodes();
    // Reverses the nodes and records the dagger runs (the dagger itself once
    // the controls allow it); fails only before it changes anything.
    void reverse_nodes();

    std::vector<DaggerSegment> m_dagger_segments;
    QuantumRegister m_qubit_cache;
    std::string m_name;
    std::vector<ControlBlock> m_control_blocks;
    std::vector<CircuitNode> m_nodes;
    std::uint64_t m_dagger_count = 0;
    // Circuit controls that a dagger moved onto the nodes, in the order given:
    // still controls of the circuit, no longer held by a block.
    QubitVector m_moved_controls;
    std::uint32_t m_nesting_depth = 1;
};

}  // namespace Tavro3
