#pragma once
// Values that the no-memory tests work on: nested circuits and programs
// holding every kind of node, controls, dagger runs and angles.
#include <utility>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"

namespace no_memory {

using namespace Tavro3;

inline QGate u3(Qubit target, Qubit control) { return QGate(GateType::U3, {target}, {control}, {0.1, 0.2, 0.3}); }

// Three levels of circuits, each with gates that carry controls and
// parameters, a control block on part of the nodes (so a dagger first moves
// the controls onto the nodes) and a daggered inner level.
inline QCircuit nested_circuit() {
    QCircuit inner;
    inner.append(u3(0, 1)).append(QGate(GateType::CNOT, {0, 2}, {})).append(u3(2, 0));
    inner.dagger_in_place();
    QCircuit middle;
    middle.append(u3(1, 2)).append(std::move(inner));
    middle.control({5});
    middle.append(QGate(GateType::RX, {3}, {0.7}));
    QCircuit outer;
    outer.append(QGate(GateType::H, {4}, {})).append(std::move(middle)).append(u3(4, 3));
    outer.control({6});
    outer.append(QGate(GateType::CZ, {3, 4}, {}));
    return outer;
}

// A plain program around the nested circuit, with a measurement, a Kraus
// node and a nested program, holding no spare room.
inline QProg nested_program() {
    QProg inner;
    inner.append(u3(2, 3)).append(nested_circuit());
    QProg prog;
    prog.append(QGate(GateType::H, {0}, {})).append(nested_circuit()).append(std::move(inner));
    prog.append(KrausOp({1}, {KrausMatrix(4, {1.0, 0.0})}));
    prog.append(QMeasure(0, ClassicalBitRef(0)));
    prog.release_spare_capacity();  // so that appending grows the node array
    return prog;
}

}  // namespace no_memory
