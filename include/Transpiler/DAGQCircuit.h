#pragma once
// The dependency-graph form of a circuit inside the transpiler: an ordered
// list of vertices, one gate each, with edges between vertices that act on a
// common qubit, plus the logical-to-physical layout. The vertex list carries
// the circuit's order; edges are derived data that build() recomputes after a
// pass has inserted or removed vertices.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace Tavro3 {

struct DAGVertex {
    std::uint64_t id = 0;
    QGate gate;
    std::list<DAGVertex*> predecessors;  // the vertices this one depends on
    std::list<DAGVertex*> successors;    // the vertices that depend on this one
};

// A block of gates on one qubit pair: the seed gate's qubits (controls first,
// then targets) and the vertex ids in block order.
struct Block2q {
    std::vector<std::size_t> qubits;
    std::vector<std::size_t> vertex_ids;
};

// Wide gates (BARRIER, Measure, ECHO, IDLE and beyond, or more than two
// qubits) get no edges and cut the dependencies on every qubit.
bool is_wide_gate(const QGate& gate);
// P0, P1, P00, P11: not unitary, so never merged into a block or a run.
bool is_projector_gate(const QGate& gate);

class DAGQCircuit {
public:
    DAGQCircuit();
    DAGQCircuit(const DAGQCircuit& other);
    DAGQCircuit(DAGQCircuit&& other) noexcept;
    DAGQCircuit& operator=(DAGQCircuit&& other) noexcept;
    DAGQCircuit& operator=(const DAGQCircuit& other) = delete;
    ~DAGQCircuit();

    // Filling, and insert() below, change the DAG whole or not at all: a
    // refused argument or a failed allocation leaves it as it was, its index
    // naming every vertex. clear() keeps the layout and the layout flag.
    void clear();
    void append_gates(const std::vector<QGate>& gates, bool skip_wide_types);
    // One new vertex at the end of the list, without edges.
    DAGVertex& append_gate(const QGate& gate);
    void from_circuit(const QCircuit& circuit, bool only_two_qubit);
    // Gates and measurements of the flattened program; a measurement becomes
    // a Measure gate on its qubit whose parameter is the classical-bit index.
    // A Kraus node or a conditional or loop child is refused: the DAG would
    // lose it.
    void from_qprog(const QProg& prog, bool pilot_mode);
    void set_layout(const std::unordered_map<int, int>& mapping);

    // Edges.
    void build();
    void add_edge(DAGVertex& earlier, DAGVertex& later);

    // Editing; none of these makes edges.
    // Puts the gates of each entry after the vertex of its id, a vertex
    // present before the call; an unknown id throws before anything is added.
    void insert(const std::map<std::uint64_t, std::vector<QGate>>& additions);
    // Removes the vertices; the edges of the others are emptied, so build()
    // must follow before edges are read again.
    void remove_vertexs_need_build(const std::vector<std::uint64_t>& ids);
    // Removes one vertex and links its predecessors to its successors.
    void remove_vertex(DAGVertex& vertex);
    void remove_vertex(std::uint64_t id);
    // remove_vertex of each id in ascending order, with one pass over the
    // list for all of them. An unknown or removed id throws before anything
    // is removed.
    void remove_vertices(const std::set<std::uint64_t>& ids);
    // Removes the last vertex and the edges that name it.
    void pop_back();
    void reindex();

    // Reading.
    const QCircuit& circuit();
    std::vector<QGate> gates() const;
    std::vector<std::uint64_t> successor_ids(std::uint64_t id) const;
    // Measure vertices become measurement nodes again, with the readout matrix
    // and classical-bit reference of the measurement they came from.
    QProg to_qprog() const;
    // The vertex with that id, or nullptr when it is unknown or removed.
    DAGVertex* vertex_at(std::uint64_t id) const;

    // Block and run collection (edges must be built).
    std::vector<Block2q> collect_2q_blocks() const;
    std::vector<std::vector<int>> collect_runs(std::set<int> types) const;

    std::vector<QGate> measures;
    std::list<DAGVertex> vertices;
    std::vector<DAGVertex*> vertex_index;
    std::uint64_t next_id = 0;
    QCircuit cached_circuit;
    bool circuit_stale = true;
    std::unordered_map<int, int> layout;
    bool layout_complete = false;

private:
    using SourceMeasures = std::map<std::pair<std::uint64_t, std::uint64_t>, std::deque<QMeasure>>;

    // remove_vertex without taking the vertex out of the list.
    void unlink_vertex(DAGVertex& vertex);
    // Vertices for the gates (wide kinds from BARRIER on skipped when asked),
    // numbered from `first_id`, in a list of their own.
    static std::list<DAGVertex> make_vertices(const std::vector<QGate>& gates, bool skip_wide_types,
                                              std::uint64_t first_id);
    // Replaces the vertices by those of the gates, numbered from 0, with room
    // for `index_room` ids in the index, and the measurements by those given;
    // the layout stays.
    void replace_gates(const std::vector<QGate>& gates, bool skip_wide_types, std::size_t index_room,
                       std::vector<QGate> new_measures, SourceMeasures sources);

    // The measurement nodes met by from_qprog, by (qubit, classical bit), in
    // program order, so that to_qprog gives each one back whole.
    SourceMeasures m_source_measures;
};

}  // namespace Tavro3
