#pragma once
// How many bytes the objects a request keeps occupy on the heap, so that the
// memory checks can count what a run really holds rather than the payload
// alone.
#include <cstddef>

#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Hamiltonian/PauliOperator.h"

namespace Tavro3 {

// The heap space one allocation of `bytes` takes: the payload with the
// allocator's block header, rounded up to 16 bytes, at least 32 bytes (the
// smallest block of the C library's allocator). 0 for 0 bytes, which
// allocate nothing.
double heap_block_bytes(double bytes);

// The heap space a vector of `count` elements of `element` bytes owns.
double vector_bytes(std::size_t count, std::size_t element);

// What a Kraus node made from `error` holds beyond its own object: its qubit
// list and its copy of the error's matrices.
double kraus_error_heap_bytes(const QuantumError& error);

// What one gate holds beyond its own object: its name when too long to be
// stored inline, its qubit and parameter lists and its matrix.
double gate_heap_bytes(const QGate& gate);

// A program's node array grows by doubling: while it moves to a larger array
// it holds the old one and the new one, up to three node slots a node.
constexpr double kGrowingArraySlots = 3.0;

// The node slots a new program reserves, whatever it will hold.
constexpr double kNewProgramSlots = 2000.0;

// What the simulator's transpile-and-fuse step holds at once besides the
// program the run takes over, for a program of `gates` gates whose own heap
// parts (gate_heap_bytes) total `gate_heap`: while the DAG is filled, the
// transpiler's copy of the program, its flattened node list, the gate list
// read from it and the DAG (a list node a gate, its index entry and up to two
// edges each way, with a copy of the gate); while the DAG is read back, the
// copy, the DAG and the program it gives back, grown node by node from a new
// program's reserve; and the fused program, no larger than the program.
double fused_run_bytes(double gates, double gate_heap);

// What a copy of `circuit` holds beyond its own object: its node list, every
// gate's qubit and parameter lists and matrix, names too long to be stored
// inline, and the same for every nested circuit. Walks nested circuits with
// an explicit stack, whatever their depth, checking for cancellation between
// nodes. Adds the gates' share (gate_heap_bytes) to `*gate_heap` when given.
double circuit_heap_bytes(const QCircuit& circuit, double* gate_heap = nullptr);

// What a copy of `circuit` holds: as circuit_heap_bytes, with the node list
// as a copy reserves it (no spare room).
double circuit_copy_heap_bytes(const QCircuit& circuit, double* gate_heap = nullptr);

// What a copy of `program` holds beyond its own object: its node list (as a
// copy reserves it: no spare room), every gate, circuit, Kraus node and
// measurement as above, and the same for every nested program. Walks nested
// programs with an explicit stack. Adds the gates' share to `*gate_heap`
// when given.
double program_heap_bytes(const QProg& program, double* gate_heap = nullptr);

// What a copy of `op` holds: a tree node per term and one per letter of it.
double operator_heap_bytes(const PauliOperator& op);

}  // namespace Tavro3
