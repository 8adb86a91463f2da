#pragma once
// The program: an ordered list of nodes (gates, circuits, Kraus channels,
// measurements and nested programs), of kind plain, conditional or loop, with
// an incrementally refreshed cache of the qubits its nodes use.
//
// Nodes are std::variant values; a nested program is held directly as
// alternative 4 (a full copy), so readers use std::get<QProg>(node),
// std::get_if<QProg>(&node) or node.index() == 4 like any other alternative.
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/KrausOp.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumCircuit/QuantumRegister.h"
#include "Core/QuantumMachine/LargeBlocks.h"

namespace Tavro3 {

class QProg;

// Node of a program, alternatives in this order: 0 QGate, 1 QCircuit,
// 2 KrausOp, 3 QMeasure, 4 QProg.
using ProgNode = std::variant<QGate, QCircuit, KrausOp, QMeasure, QProg>;

// A list of nodes, in the storage of the library's large buffers: a program
// reserves room for 2,000 nodes (about 450 KiB), which is handed back to the
// system when the program is freed (Core/QuantumMachine/LargeBlocks.h).
using ProgNodes = LargeVector<ProgNode>;

// Program kinds.
enum QProgKind : std::int32_t {
    PROG_CONDITIONAL = 0,  // branch list; node i is the program of branch i
    PROG_LOOP = 1,         // loop condition; node 0 is the body
    PROG_PLAIN = 3,
};

// One branch of a conditional program: taken when every listed classical bit
// reads 1 (an empty list counts as all 1), or unconditionally when is_else.
struct BranchExp {
    std::vector<std::uint64_t> cbits;
    bool is_else = false;
};

class QProg {
public:
    QProg();
    explicit QProg(const QCircuit& circuit);
    // The same, taking the circuit over instead of copying it.
    explicit QProg(QCircuit&& circuit);
    QProg(const QProg& other);
    QProg(QProg&& other) noexcept;
    QProg& operator=(const QProg& other);
    QProg& operator=(QProg&& other) noexcept;
    ~QProg();

    // Conditional program: branch i runs programs[i]; both lists must have the
    // same length. Its shot-by-shot flag is set, since each shot may take
    // another branch.
    static QProg make_conditional(std::vector<BranchExp> branches, std::vector<QProg> programs);
    // Loop program: `body` runs while every bit of `condition` reads 1. Its
    // shot-by-shot flag is set.
    static QProg make_loop(std::vector<std::uint64_t> condition, QProg body);

    // Copying, flattening and refreshing the cache walk nested programs and
    // circuits with explicit stacks, so nesting of any depth needs no deeper
    // call stack. Destroying needs no stack at all: it allocates nothing, so
    // it also works when memory has run out. Copies and flat views check for
    // cancellation between nodes.

    // Append a copy as one node; the qubit cache becomes out of date.
    QProg& append(const QGate& gate);
    QProg& append(const QCircuit& circuit);
    QProg& append(const KrausOp& kraus);
    QProg& append(const QMeasure& measure);
    // Nested program; carries its shot-by-shot flag over to this program.
    // Appending a program to itself appends a copy of it as it was.
    QProg& append(const QProg& program);
    // The same, taking the program over instead of copying it, so a program
    // built level by level costs time in proportion to its size.
    QProg& append(QProg&& program);
    QProg& append(const ProgNode& node);

    // Gives back the node array's room beyond its nodes (a new program
    // reserves room for 2,000 nodes). A program taken over as a nested node
    // does this, so a nest built level by level holds only the nodes it has;
    // so can a walk that keeps one program per level. Moves the nodes, never
    // copies them: the cost is this level's node count.
    void release_spare_capacity();

    void update_qubit_cache();
    // Used qubits in first-seen order (refreshes the cache).
    QubitVector qubits();
    // Highest used qubit index plus 1, 0 for none (refreshes the cache).
    std::uint64_t qubit_count();

    const std::string& name() const { return m_name; }
    std::int32_t kind() const { return m_kind; }
    const ProgNodes& nodes() const { return m_nodes; }
    // Throws "The prog is not branch qprog. Shouldn't use branch_exps()" for a
    // program without a branch list.
    const std::vector<BranchExp>& branch_exps() const;
    const std::optional<std::vector<BranchExp>>& branches() const { return m_branch_exps; }
    const std::optional<std::vector<std::uint64_t>>& loop_condition() const { return m_loop_condition; }
    bool run_per_shot() const { return m_run_per_shot; }
    // Marks the program to be simulated once per shot (or clears the mark).
    void set_run_per_shot(bool flag) { m_run_per_shot = flag; }
    const QuantumRegister& qubit_cache() const { return m_qubit_cache; }
    // 1 without nested circuits or programs, else 1 more than the deepest of them.
    std::uint32_t nesting_depth() const { return m_nesting_depth; }

    // Flat views (controls and daggers of circuits already applied to their gates).
    // Every gate, skipping measurements and Kraus nodes; the gates of every
    // branch and loop body are included whatever the conditions.
    std::vector<QGate> expanded_gates(bool only_two_qubit = false) const;
    // Plain program: circuits replaced by their gates and plain nested programs
    // inlined; conditional and loop programs stay single nodes. Other kinds:
    // the node list unchanged.
    ProgNodes expanded_nodes() const;
    // As expanded_nodes, with conditional and loop programs flattened inside.
    ProgNodes flattened_nodes() const;
    QProg flatten() const;
    // The program's own measurement nodes (nested programs are not searched).
    ProgNodes measures() const;
    // A new circuit of expanded_gates(false).
    QCircuit to_circuit() const;

    // Whether collect_nq_blocks() keeps what this program computes: a plain
    // program without Kraus nodes, without nested conditional or loop programs
    // and without measurements inside nested programs, in which no gate acts
    // on a qubit after that qubit has been measured.
    bool is_fusable() const;

    // Fuses the gates into blocks of at most `limit` qubits (limit >= 2), each
    // block becoming one U4 gate (one qubit) or ORACLE gate (more), followed by
    // copies of the program's own measurements. Only gates on one or two
    // qubits are accepted; BARRIER, ECHO and IDLE gates are dropped.
    QProg collect_nq_blocks(std::int32_t limit) const;
    // The unitary of a block of one- and two-qubit gates as a U4 gate (one
    // qubit) or an ORACLE gate on the sorted qubits; sorts `qubits` in place.
    QGate block_to_gate(const std::vector<QGate>& gates, QubitVector& qubits) const;

private:
    struct ShallowCopy {};
    // Every field but the nodes (whose capacity is not reserved).
    QProg(const QProg& other, ShallowCopy);
    // Copies the nodes of `other`, nested programs deeply, into this
    // program's empty node list.
    void copy_nodes_from(const QProg& other);
    // Empties the node list, taking nested programs apart level by level
    // without allocating and without recursion.
    static void release_nodes(ProgNodes& nodes) noexcept;
    // Refreshes the cache from the nodes not yet scanned; nested programs'
    // caches must be up to date.
    void scan_nodes_into_cache();
    friend class QProgFlattener;

    QuantumRegister m_qubit_cache;
    ProgNodes m_nodes;
    std::string m_name;
    std::int32_t m_kind = PROG_PLAIN;
    std::optional<std::vector<BranchExp>> m_branch_exps;
    std::optional<std::vector<std::uint64_t>> m_loop_condition;
    bool m_run_per_shot = false;
    std::uint32_t m_nesting_depth = 1;
};

// Every gate of the nodes, in order (the gate collection of QProg::expanded_gates).
std::vector<QGate> collect_node_gates(const ProgNodes& nodes, bool only_two_qubit);

// Layers of gates that can run at the same time: a gate's layer is 0 when no
// earlier gate shares a qubit with it, else 1 more than the largest layer of
// such gates. Each layer lists gate numbers in ascending order; gates without
// qubits are in no layer.
std::vector<std::vector<std::uint64_t>> get_gate_layers(const std::vector<QubitVector>& gate_qubits);

// Applies the one- and two-qubit gates to a state over `qubits` (only its
// length is read); bit p of an amplitude index is the qubit at position p of
// the sorted block, `positions` maps each qubit to that position.
void get_circuit_state(std::vector<std::complex<double>>& state, const std::vector<QGate>& gates,
                       const QubitVector& qubits,
                       const std::unordered_map<std::uint64_t, std::int32_t>& positions);

}  // namespace Tavro3
