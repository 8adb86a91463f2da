#pragma once
// The one program walker shared by the simulators and the noise insertion: it
// visits the nodes of programs and circuits, sends each to a virtual handler,
// runs conditional and loop programs by reading classical bits, and performs
// the pre-processing pass that decides whether every measurement of a program
// is terminal (so that one run can serve every shot).
#include <cstddef>
#include <type_traits>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/ErrorReport.h"
#include "Core/QuantumCircuit/QProg.h"

namespace Tavro3 {

class QProgProcessor {
public:
    struct WalkState {
        bool is_dagger = false;                  // accumulated dagger flag
        std::vector<std::size_t> control_stack;  // controls of the enclosing walk, outermost first
        bool measure_at_end = false;             // every measurement seen so far is terminal
        std::vector<std::size_t> measure_qubits; // parallel to measure_cbits
        std::vector<std::size_t> measure_cbits;  // distinct classical bits
        // Every qubit measured in the current pass, including qubits whose
        // classical bit was later taken over by another measurement: the gate
        // check must see them all.
        std::vector<std::size_t> measured_qubits;
    };

    QProgProcessor() = default;
    QProgProcessor(const QProgProcessor&) = default;
    QProgProcessor& operator=(const QProgProcessor&) = default;

    // ---- handlers, in slot order ------------------------------------------
    virtual void process_gate(const QGate& gate) = 0;
    virtual void process_karus(const KrausOp& kraus);
    virtual void process_measure(const QMeasure& measure) = 0;
    // Applies the circuit's effective gate list (stored order, adjoints of
    // daggered runs, controls of each block on the nodes it covers; nested
    // circuits in place), reversed and adjoint when the walk is daggered.
    virtual void process_circuit(const QCircuit& circuit);
    virtual std::vector<bool> get_cbit_vals(const std::vector<std::size_t>& cbits);

    // ---- walking ----------------------------------------------------------
    void process_operations(const ProgNodes& nodes, bool backward);
    void process_node(const ProgNode& node);
    void process_prog(const QProg& prog);
    void process_branch(const QProg& prog);
    void process_qwhile(const QProg& prog);

    // ---- pre-processing pass ------------------------------------------------
    void pre_process_operations(const ProgNodes& nodes);
    void pre_process_node(const ProgNode& node);
    void pre_process_gate(const QGate& gate);
    void pre_process_circuit(const QCircuit& circuit);
    void pre_process_measure(const QMeasure& measure);
    void pre_process_prog(const QProg& prog);

    bool is_measure_at_end() const { return m_walk.measure_at_end; }
    void set_measure_at_end(bool value) { m_walk.measure_at_end = value; }
    const WalkState& walk_state() const { return m_walk; }
    WalkState& walk_state() { return m_walk; }
    // Start of a run or a build: dagger flag clear, `measure_at_end` as given,
    // every list emptied.
    void reset_walk_state(bool measure_at_end);

    // The nodes a run walks for a program: the expanded nodes of a plain
    // program; a conditional or loop program as its single node, so that its
    // conditions decide what runs.
    static ProgNodes nodes_to_walk(const QProg& prog);

    // Every classical bit that a measurement of the program writes, those of
    // every branch and loop body included, ascending and each once.
    static std::vector<std::size_t> measured_cbits(const QProg& prog);

    static constexpr std::size_t kMaxLoopTimes = 10000;

protected:
    // Walkers are destroyed through their own type only.
    ~QProgProcessor() = default;

    WalkState m_walk;

private:
    struct WalkFrame;
    // The program of the first branch taken, null when none is.
    const QProg* taken_branch(const QProg& prog);
    // Pushes the frame that runs `prog` (a conditional program resolved to
    // the branch it takes); nothing for a program that runs nothing.
    void push_prog(std::vector<WalkFrame>& frames, const QProg* prog);
    // Runs the frames until none is left.
    void walk(std::vector<WalkFrame>& frames);
};

inline void QProgProcessor::pre_process_node(const ProgNode& node) {
    std::visit(
        [this](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, QGate>) {
                pre_process_gate(value);
            } else if constexpr (std::is_same_v<T, QCircuit>) {
                pre_process_circuit(value);
            } else if constexpr (std::is_same_v<T, KrausOp>) {
                TAVRO3_REPORT(49,
                              "Tavro3::QProgProcessor::pre_process_operations::<lambda_1>::operator ()",
                              "invalid node.");
            } else if constexpr (std::is_same_v<T, QMeasure>) {
                pre_process_measure(value);
            } else {
                pre_process_prog(value);
            }
        },
        node);
}

}  // namespace Tavro3
