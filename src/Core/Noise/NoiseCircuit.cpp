// Noise insertion: a walker that copies a program, adding error nodes after
// noisy gates and readout rows to measurements.
#include "Core/Noise/NoiseCircuit.h"

#include <algorithm>
#include <cstdint>

#include "Core/QuantumCircuit/ErrorReport.h"

namespace Tavro3 {

NoiseCircuit& NoiseCircuit::instance() {
    // One per thread: builds on different threads never share a walker.
    thread_local NoiseCircuit walker;
    return walker;
}

QProg& NoiseCircuit::build_noisy_prog(const QProg& source, const NoiseModel& model) {
    m_model = model;
    m_prog = QProg();
    reset_walk_state(true);
    for (const ProgNode& node : nodes_to_walk(source)) process_node(node);
    return m_prog;
}

void NoiseCircuit::process_gate(const QGate& gate) {
    const GateType type = gate.gate_type();
    if (type >= GateType::BARRIER) return;  // barrier, measure, echo, idle leave no trace

    const QubitVector qubits = gate.qubits();
    QubitVector controls = gate.control_qubits();
    controls.insert(controls.end(), m_walk.control_stack.begin(), m_walk.control_stack.end());
    std::sort(controls.begin(), controls.end());
    controls.erase(std::unique(controls.begin(), controls.end()), controls.end());

    m_prog.append(m_walk.is_dagger ? gate.dagger().control(controls) : gate.control(controls));

    if (!m_model.has_gate_error(type, qubits)) return;
    for (const QuantumError& error : m_model.get_quantum_error(type, qubits)) {
        if (error.error_type == QuantumError::kPauliLabels)
            m_prog.append(error.error_circuit(qubits));
        else
            m_prog.append(error.to_kraus_op(qubits));
    }
}

void NoiseCircuit::process_measure(const QMeasure& measure) {
    QMeasure copy(measure);
    const auto& readout = m_model.readout_errors;
    auto it = readout.find(std::int32_t(measure.qubit()));
    if (it == readout.end()) it = readout.find(-1);
    if (it != readout.end()) {
        // A measurement draws its reported value from the row of its true outcome.
        if (it->second.size() < 2)
            TAVRO3_REPORT(__LINE__, "Tavro3::NoiseCircuit::process_measure",
                          "readout matrix needs a row for outcomes 0 and 1.");
        copy.set_readout_matrix(it->second);
    }
    m_prog.append(copy);
}

}  // namespace Tavro3
