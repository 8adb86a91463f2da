// Heap footprints of the objects a request keeps (see MemoryFootprint.h).
#include "Variational/MemoryFootprint.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Transpiler/DAGQCircuit.h"

namespace Tavro3 {

namespace {

// A string up to the capacity of an empty one is stored inside its object.
std::size_t inline_string_length() {
    // A function-local static, worked out once. The value is whatever the standard library keeps
    // inline.
    static const std::size_t length = std::string().capacity();
    return length;
}

// Asked as the library loads (ProcessLocks.h): a child forked while another
// thread asked first would wait for ever for the answer.
[[maybe_unused]] const std::size_t g_inline_string_length = inline_string_length();

double string_bytes(const std::string& text) {
    // The +1 is for the terminator. With 15 characters inline, a 20-character string costs
    // heap_block_bytes(21) = 32.
    return text.size() > inline_string_length() ? heap_block_bytes(double(text.size()) + 1.0) : 0.0;
}

double qubits_bytes(const QubitVector& qubits) { return vector_bytes(qubits.size(), sizeof(Qubit)); }

// The circuit's own lists, without what its nodes own.
double lists_bytes(const QCircuit& circuit) {
    // The node list is counted by capacity, because that is what it has allocated. The other lists
    // are counted by size.
    double bytes = string_bytes(circuit.name()) +
                   vector_bytes(circuit.nodes().capacity(), sizeof(CircuitNode)) +
                   vector_bytes(circuit.dagger_segments().size(), sizeof(DaggerSegment)) +
                   vector_bytes(circuit.control_blocks().size(), sizeof(ControlBlock)) +
                   string_bytes(circuit.qubit_cache().name()) +
                   qubits_bytes(circuit.qubit_cache().qubits());
    // Each control block owns its own list of control qubits, beyond its slot in the block list.
    for (const ControlBlock& block : circuit.control_blocks()) bytes += qubits_bytes(block.controls);
    return bytes;
}

// A node of a std::map: its colour and three links, then the key and value.
template <class Key, class Value>
constexpr std::size_t map_node_size() {
    // The first four pointer-sized words hold the colour, padded to a pointer, and the parent,
    // left and right links.
    return 4 * sizeof(void*) + sizeof(std::pair<const Key, Value>);
}

double kraus_heap_bytes(const KrausOp& kraus) {
    // A Kraus node holds its qubit list, its list of matrices and each matrix's own complex
    // elements.
    double bytes = qubits_bytes(kraus.qubits()) +
                   vector_bytes(kraus.kraus_matrices().size(), sizeof(KrausMatrix));
    for (const KrausMatrix& m : kraus.kraus_matrices())
        bytes += vector_bytes(m.size(), sizeof(std::complex<double>));
    return bytes;
}

}  // namespace

// Gives what a Kraus node built from the error holds: a list of qubit_num qubits and a copy of
// each matrix.
double kraus_error_heap_bytes(const QuantumError& error) {
    double bytes = vector_bytes(error.qubit_num, sizeof(Qubit)) +
                   vector_bytes(error.kraus_matrices.size(), sizeof(KrausMatrix));
    for (const KrausMatrix& m : error.kraus_matrices)
        bytes += vector_bytes(m.size(), sizeof(std::complex<double>));
    return bytes;
}

namespace {

double measure_heap_bytes(const QMeasure& measure) {
    double bytes = string_bytes(measure.name()) + qubits_bytes(measure.qubits());
    const auto& readout = measure.readout_matrix();
    // The outer list holds row objects, so its element is the size of one row. Each row's doubles
    // then get a block of their own.
    bytes += vector_bytes(readout.size(), sizeof(readout.front()));
    for (const auto& row : readout) bytes += vector_bytes(row.size(), sizeof(double));
    return bytes;
}

}  // namespace

double gate_heap_bytes(const QGate& gate) {
    const MatrixXcd& matrix = gate.oracle_matrix();
    // An empty oracle matrix adds nothing, because heap_block_bytes(0) is 0.
    return string_bytes(gate.name()) + qubits_bytes(gate.target_qubits()) +
           qubits_bytes(gate.control_qubits()) +
           vector_bytes(gate.parameters().size(), sizeof(double)) +
           heap_block_bytes(double(matrix.size()) * double(sizeof(std::complex<double>)));
}

// Returns the larger of two peaks. The filling peak holds the copy, a second node list, the gate
// list and the DAG at once. The reading peak holds the copy, the DAG and the program given back.
double fused_run_bytes(double gates, double gate_heap) {
    if (gates <= 0.0) return 0.0;
    const double node = double(sizeof(ProgNode));
    // A DAG vertex: its list node, its index entry (the index may hold room
    // for twice the gates) and two edges each way, a list node of a pointer
    // each.
    const double vertex = heap_block_bytes(double(sizeof(DAGVertex)) + 2.0 * sizeof(void*)) +
                          2.0 * sizeof(void*) + 4.0 * heap_block_bytes(3.0 * sizeof(void*));
    const double copy = gates * node + gate_heap;
    const double dag = gates * vertex + gate_heap;
    const double filling = copy + (gates * node + gate_heap) +
                           (gates * double(sizeof(QGate)) + gate_heap) + dag;
    // The program given back grows past its reserve only beyond 2,000 nodes.
    const double slots = gates > kNewProgramSlots ? kGrowingArraySlots * gates : kNewProgramSlots;
    const double reading = copy + dag + slots * node + gate_heap;
    return std::max(filling, reading);
}

double heap_block_bytes(double bytes) {
    if (bytes <= 0.0) return 0.0;
    // Adds 8 bytes of header, rounds up to 16, and uses a 32-byte minimum. For example, 1 byte
    // gives 32, 40 gives 48 and 100 gives 112. Zero or less gives 0, meaning no block.
    return std::max(32.0, std::ceil((bytes + 8.0) / 16.0) * 16.0);
}

double vector_bytes(std::size_t count, std::size_t element) {
    return heap_block_bytes(double(count) * double(element));
}

// Walks the nested circuits with an explicit stack, so deep nesting uses no recursion. It sums
// each circuit's lists and each gate's heap.
double circuit_heap_bytes(const QCircuit& circuit, double* gate_heap) {
    double bytes = 0.0;
    double gates = 0.0;
    std::vector<const QCircuit*> pending{&circuit};
    while (!pending.empty()) {
        const QCircuit* c = pending.back();
        pending.pop_back();
        bytes += lists_bytes(*c);
        for (const CircuitNode& node : c->nodes()) {
            check_cancelled();
            if (const auto* gate = std::get_if<QGate>(&node))
                gates += gate_heap_bytes(*gate);
            else
                pending.push_back(&std::get<QCircuit>(node));
        }
    }
    // Adds to the caller's total rather than setting it, so one total can gather several circuits.
    if (gate_heap != nullptr) *gate_heap += gates;
    return bytes + gates;
}

// A copied list allocates only its size, so the capacity term is swapped for a size term.
double circuit_copy_heap_bytes(const QCircuit& circuit, double* gate_heap) {
    return circuit_heap_bytes(circuit, gate_heap) -
           vector_bytes(circuit.nodes().capacity(), sizeof(CircuitNode)) +
           vector_bytes(circuit.nodes().size(), sizeof(CircuitNode));
}

double program_heap_bytes(const QProg& program, double* gate_heap) {
    double bytes = 0.0;
    std::vector<const QProg*> pending{&program};
    while (!pending.empty()) {
        const QProg* p = pending.back();
        pending.pop_back();
        // Program node lists are counted by size, as a copy would hold them.
        bytes += string_bytes(p->name()) + vector_bytes(p->nodes().size(), sizeof(ProgNode)) +
                 string_bytes(p->qubit_cache().name()) + qubits_bytes(p->qubit_cache().qubits());
        for (const ProgNode& node : p->nodes()) {
            check_cancelled();
            if (const auto* gate = std::get_if<QGate>(&node)) {
                const double held = gate_heap_bytes(*gate);
                bytes += held;
                if (gate_heap != nullptr) *gate_heap += held;
            } else if (const auto* circuit = std::get_if<QCircuit>(&node)) {
                // A circuit inside a program is counted as a copy, its node list by size.
                bytes += circuit_copy_heap_bytes(*circuit, gate_heap);
            } else if (const auto* kraus = std::get_if<KrausOp>(&node)) {
                bytes += kraus_heap_bytes(*kraus);
            } else if (const auto* measure = std::get_if<QMeasure>(&node)) {
                bytes += measure_heap_bytes(*measure);
            } else if (const auto* nested = std::get_if<QProg>(&node)) {
                pending.push_back(nested);
            }
        }
    }
    return bytes;
}

double operator_heap_bytes(const PauliOperator& op) {
    // Each term is a map node keyed by a 64-bit value, and each of its letters is a node of its
    // own. A term of 3 letters costs term_node + 3 * letter_node.
    const double term_node =
        heap_block_bytes(double(map_node_size<std::uint64_t, PauliTerm>()));
    const double letter_node =
        heap_block_bytes(double(map_node_size<std::size_t, PauliLetter>()));
    double bytes = 0.0;
    for (const auto& entry : op.terms())
        bytes += term_node + double(entry.second.letters().size()) * letter_node;
    return bytes;
}

}  // namespace Tavro3
