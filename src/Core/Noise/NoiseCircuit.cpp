// Noise insertion: a walker that copies a program, adding error nodes after
// noisy gates and readout rows to measurements.
#include "Core/Noise/NoiseCircuit.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/ControlFlowParts.h"
#include "Core/QuantumCircuit/ErrorReport.h"

namespace Tavro3 {

namespace {

std::string qubit_list(const QubitVector& qubits) {
    std::string out;
    for (Qubit q : qubits) out += (out.empty() ? "" : ", ") + std::to_string(q);
    return out;
}

// An error acts on all of a gate's qubits, its own controls included (the
// gates of a controlled circuit carry the circuit's controls as their own):
// a Pauli-label error on a gate of one or two qubits, with labels of one
// letter (then applied to each qubit alike) or of one letter per qubit; a
// Kraus error of as many qubits as the gate has. Anything else is refused
// here, before it reaches the label draw or a kernel, naming the gate.
void check_error_covers(const QGate& gate, const QubitVector& controls, const QubitVector& qubits,
                        const QuantumError& error) {
    const std::size_t n = qubits.size();
    const bool pauli = error.error_type == QuantumError::kPauliLabels;
    const std::size_t dim = n < 32 ? std::size_t(1) << n : 0;
    bool fits;
    if (pauli) {
        fits = (n == 1 || n == 2) && (error.qubit_num == 1 || error.qubit_num == n);
    } else {
        fits = error.qubit_num == n && dim != 0;
        for (const KrausMatrix& k : error.kraus_matrices) fits = fits && k.size() == dim * dim;
    }
    if (fits) return;
    const auto& names = gate_type_to_name();
    const auto name = names.find(gate.gate_type());
    const QubitVector& targets = gate.target_list();
    throw std::invalid_argument(
        "noise on " +
        (name != names.end() ? name->second : "gate type " + std::to_string(int(gate.gate_type()))) +
        (controls.empty() ? " without controls" : " with controls " + qubit_list(controls)) +
        " (target" + (targets.size() == 1 ? " " : "s ") + qubit_list(targets) + "): the gate acts on " +
        std::to_string(n) + (n == 1 ? " qubit" : " qubits") +
        (controls.empty() ? "" : ", its controls included,") + " and its error on " +
        std::to_string(error.qubit_num) + (error.qubit_num == 1 ? " qubit" : " qubits") +
        (pauli ? " (Pauli labels)" : " (Kraus matrices)") +
        "; a Kraus error must act on all of a gate's qubits, and a Pauli-label error applies "
        "only to gates of 1 or 2 qubits, on 1 qubit or on all of them.");
}

}  // namespace

NoiseCircuit& NoiseCircuit::instance() {
    // One per thread: builds on different threads never share a walker.
    thread_local NoiseCircuit walker;
    return walker;
}

void NoiseCircuit::check_program(const QProg& source) {
    // The copy is written without classical bits to read: a branch or loop
    // would be walked without a shot's bits to decide it.
    if (holds_control_flow(source))
        TAVRO3_REPORT(__LINE__, "Tavro3::NoiseCircuit::check_program",
                      "Noisy run of a program with conditional or loop parts is not supported: "
                      "the noise model is applied to programs without them.");
}

QProg& NoiseCircuit::build_noisy_prog(const QProg& source, const NoiseModel& model) {
    m_model = model;
    m_prog.emplace();
    reset_walk_state(true);
    for (const ProgNode& node : nodes_to_walk(source)) process_node(node);
    return *m_prog;
}

void NoiseCircuit::release() {
    m_prog.reset();
    m_model = NoiseModel();
}

NoisyProgramRelease::~NoisyProgramRelease() {
    if (m_noisy) NoiseCircuit::instance().release();
}

void NoiseCircuit::process_gate(const QGate& gate) {
    const GateType type = gate.gate_type();
    if (type >= GateType::BARRIER) return;  // barrier, measure, echo, idle leave no trace

    // The gate's own controls, each once: a control listed twice is one
    // qubit, so the error is found, checked and drawn for the qubits the gate
    // acts on. Each keeps the place of its first listing, as in a gate with
    // every control listed once: the error is found by the leading qubits of
    // that order and a Pauli label's letter j falls on its j-th qubit, while
    // a Kraus matrix's bit j stands for the j-th smallest qubit, the order in
    // which the state operations take a Kraus node's qubits. The walk's
    // stacked controls are applied to the gate but are not the error's qubits.
    QubitVector controls;
    controls.reserve(gate.control_list().size());
    for (Qubit q : gate.control_list())
        if (std::find(controls.begin(), controls.end(), q) == controls.end()) controls.push_back(q);
    QubitVector qubits = controls;
    qubits.insert(qubits.end(), gate.target_list().begin(), gate.target_list().end());

    QubitVector applied = controls;
    applied.insert(applied.end(), m_walk.control_stack.begin(), m_walk.control_stack.end());
    std::sort(applied.begin(), applied.end());
    applied.erase(std::unique(applied.begin(), applied.end()), applied.end());
    m_prog->append(m_walk.is_dagger ? gate.dagger().control(applied) : gate.control(applied));

    if (!m_model.has_gate_error(type, qubits)) return;
    const std::vector<QuantumError> errors = m_model.get_quantum_error(type, qubits);
    for (const QuantumError& error : errors) check_error_covers(gate, controls, qubits, error);
    for (const QuantumError& error : errors) {
        if (error.error_type == QuantumError::kPauliLabels)
            m_prog->append(error.error_circuit(qubits));
        else
            m_prog->append(error.to_kraus_op(qubits));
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
    m_prog->append(copy);
}

}  // namespace Tavro3
