/*
 * Each describe_to overload streams one kind of value as compact marked text, and describe
 * collects that text in a string so that two values can be compared with one string equality.
 * Containers nest by calling the overloads of their parts: circuit and program nodes are
 * dispatched with std::visit, so every node alternative needs an overload here. Maps whose
 * iteration order is not known here are copied into std::map first, so equal contents give equal
 * text. Consistency checks, such as a DAG's index against its vertices or a label's round trip,
 * are written as marks ("index!", "!", "?") rather than thrown, so a broken value still produces
 * text that differs.
 */
#pragma once
// Text of everything a value holds, to compare a value before and after a
// call: gates (name, kind, dagger flag, qubits, angles, matrix), circuits,
// programs, noise models, the transpiler's DAG (with whether its index
// matches its vertex list) and variational circuits (template, used qubits,
// placeholders, the Parameter's shape and labels). Qubit caches are left out:
// they are refreshed on demand.
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Transpiler/DAGQCircuit.h"
#include "Variational/VariationalQuantumCircuit.h"

namespace no_memory {

using namespace Tavro3;

// Each element is followed by a space inside brackets, so an empty list still writes "[]" and two
// lists written side by side stay apart.
template <class T>
void list_to(std::ostream& out, const std::vector<T>& values) {
    out << '[';
    for (const T& v : values) out << v << ' ';
    out << ']';
}

inline void describe_to(std::ostream& out, const QGate& g) {
    // The kind is written as its number, and a trailing '+' marks a daggered gate.
    out << g.name() << '/' << int(g.gate_type()) << (g.is_dagger() ? "+" : "") << '[';
    for (Qubit q : g.control_qubits()) out << 'c' << q << ' ';
    for (Qubit q : g.target_qubits()) out << q << ' ';
    for (double p : g.parameters()) out << p << ' ';
    // The matrix is written for every gate: its shape first, then each coefficient in Eigen's
    // storage order, so equal entries in a different shape still give different text.
    const MatrixXcd& m = g.oracle_matrix();
    out << 'm' << m.rows() << 'x' << m.cols();
    for (Eigen::Index i = 0; i < m.size(); ++i) out << ' ' << m.data()[i];
    out << ']';
}

inline void describe_to(std::ostream& out, const KrausOp& k) {
    out << "kraus";
    list_to(out, k.qubits());
    for (const KrausMatrix& m : k.kraus_matrices()) list_to(out, m);
}

inline void describe_to(std::ostream& out, const QMeasure& m) {
    out << "measure" << m.qubit() << ':' << m.cbit().index;
    for (const auto& row : m.readout_matrix()) list_to(out, row);
}

inline void describe_to(std::ostream& out, const std::vector<QGate>& gates) {
    for (const QGate& g : gates) describe_to(out, g);
}

inline void describe_to(std::ostream& out, const QCircuit& c) {
    // "n" is the nesting depth and "d" the dagger count; each dagger segment is written as its
    // length followed by '+' or '-'.
    out << c.name() << "{n" << c.nesting_depth() << " d" << c.dagger_count() << ':';
    for (const auto& s : c.dagger_segments()) out << s.count << (s.dagger ? "+" : "-") << ' ';
    out << "b:";
    for (const auto& b : c.control_blocks()) {
        out << b.count << '(';
        for (Qubit q : b.controls) out << q << ' ';
        out << ')';
    }
    out << "c:";
    for (Qubit q : c.control_qubits()) out << q << ' ';
    // Each node is sent through std::visit to the overload for the alternative it holds.
    for (const auto& node : c.nodes()) std::visit([&out](const auto& v) { describe_to(out, v); }, node);
    out << '}';
}

inline void describe_to(std::ostream& out, const QProg& p) {
    // " shots" appears only when the program runs per shot.
    out << p.name() << "{n" << p.nesting_depth() << " k" << p.kind() << (p.run_per_shot() ? " shots" : "")
        << ':';
    for (const auto& node : p.nodes()) std::visit([&out](const auto& v) { describe_to(out, v); }, node);
    out << '}';
}

inline void describe_to(std::ostream& out, const QuantumError& e) {
    out << "error" << e.qubit_num << '/' << e.error_type;
    for (const KrausMatrix& m : e.kraus_matrices) list_to(out, m);
    // The labels come out sorted through std::map, so two errors with the same weights give the
    // same text.
    const std::map<std::string, double> ops(e.error_ops.begin(), e.error_ops.end());
    for (const auto& [label, weight] : ops) out << ' ' << label << '=' << weight;
}

inline void describe_to(std::ostream& out, const NoiseModel& m) {
    out << "single:";
    for (const auto& [type, qubits] : m.single_qubit_gate_qubits) {
        out << int(type);
        list_to(out, qubits);
    }
    out << " two:";
    for (const auto& [type, qubits] : m.two_qubit_gate_qubits) {
        out << int(type);
        list_to(out, qubits);
    }
    out << " readout:";
    for (const auto& [qubit, rows] : m.readout_errors) {
        out << qubit;
        for (const auto& row : rows) list_to(out, row);
    }
    out << " entries:";
    for (const auto& e : m.single_qubit_errors) {
        out << '(' << int(e.gate_type) << ' ' << e.qubit << ' ';
        for (const auto& error : e.errors) describe_to(out, error);
        out << ')';
    }
    for (const auto& e : m.two_qubit_errors) {
        out << '(' << int(e.gate_type) << ' ' << e.qubit0 << ' ' << e.qubit1 << ' ';
        for (const auto& error : e.errors) describe_to(out, error);
        out << ')';
    }
    // " flag" is written only when the flag is set.
    out << (m.flag ? " flag" : "");
}

// The vertices in list order with their ids and gates, the next id, the
// measurements, and "index!" wherever the index does not name a vertex of
// the list at its id or names more vertices than the list holds.
inline void describe_to(std::ostream& out, const DAGQCircuit& dag) {
    // Non-null index entries are counted; for example, 3 vertices with 4 non-null entries writes
    // "index!" for the entry that no vertex owns.
    std::size_t indexed = 0;
    for (const DAGVertex* v : dag.vertex_index) indexed += v != nullptr;
    if (indexed != dag.vertices.size()) out << "index! ";
    for (const DAGVertex& v : dag.vertices) {
        // The id is range-checked before indexing, so an index that is too short writes "index!"
        // instead of reading out of bounds.
        if (v.id >= dag.vertex_index.size() || dag.vertex_index[v.id] != &v) out << "index! ";
        out << v.id << ':';
        describe_to(out, v.gate);
    }
    out << " next " << dag.next_id << " measures ";
    describe_to(out, dag.measures);
    // The layout is written sorted by source qubit through std::map, one "from>to" pair per entry.
    for (const auto& [from, to] : std::map<int, int>(dag.layout.begin(), dag.layout.end()))
        out << from << '>' << to << ' ';
}

inline void describe_to(std::ostream& out, const VariationalQuantumCircuit& vqc) {
    // Both the template and the parameter are dereferenced, so neither may be null.
    const OrmelTemplate& t = *vqc.circuit_template();
    const Parameter& p = *vqc.parameter();
    out << t.to_string() << " gates " << t.size() << (t.has_variational() ? " variational" : "")
        << (t.parameter() == vqc.parameter() ? "" : " other parameter") << " qubits ";
    list_to(out, t.qubits());
    out << " placeholders ";
    // The placeholders are copied into a vector so that list_to can write them.
    list_to(out, std::vector<std::size_t>(t.placeholders().begin(), t.placeholders().end()));
    out << " dims ";
    list_to(out, p.value_array().dims());
    list_to(out, p.value_array().strides());
    out << p.value_array().elements().size() << '/' << p.gradients().size() << (p.is_bound() ? " bound" : "")
        << " dim labels ";
    list_to(out, p.dim_labels());
    for (const auto& [label, dim] : std::map<std::string, std::size_t>(p.dims_by_label().begin(),
                                                                        p.dims_by_label().end()))
        out << label << '=' << dim << ' ';
    out << "labels ";
    for (std::size_t i = 0; i < p.size(); ++i) {
        const std::string label = p.label_at(i);
        // Positions without a label are skipped.
        if (label.empty()) continue;
        out << i << '=' << label;
        // Each label is looked up again: '!' means it leads to another position, for example when
        // two positions share a label and only one can match, and '?' means the lookup threw.
        try {
            if (p.pos_at(label) != i) out << '!';
        } catch (const std::exception&) {
            out << '?';
        }
        out << ' ';
    }
}

template <class T>
std::string describe(const T& value) {
    // The text is built in a fresh stream, so each call returns only this value's text.
    std::ostringstream out;
    describe_to(out, value);
    return out.str();
}

inline std::string describe_node(const ProgNode& node) {
    // The node's alternative is chosen by std::visit, and its text comes from describe.
    return std::visit([](const auto& v) { return describe(v); }, node);
}

}  // namespace no_memory
