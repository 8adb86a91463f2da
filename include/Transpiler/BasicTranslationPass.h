#pragma once
// Translation into a basic gate set with the plans of the equivalence library.
// run() rewrites a DAG in place; translate_to_prog() writes the transpiler's
// result program and, above optimisation level 0, fuses every run of one-qubit
// gates on a qubit into one U4 gate that it translates in turn. Large inputs
// are cut into chunks that asynchronous tasks translate; the outputs are joined
// in chunk order, so the gate order is that of a serial run.
#include <string>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"
#include "Transpiler/TranspilationPass.h"
#include "Transpiler/Translation/EquivalenceLibrary.h"

namespace Tavro3 {

class BasicTranslationPass : public TranspilationPass {
public:
    BasicTranslationPass(const std::string& name, int enabled);

    // Always throws: this form is deprecated.
    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;

    // A gate with one control becomes a two-qubit kind (CNOT, CZ, CP, CU, or
    // the one-control kinds 40 to 54); more qubits than two are refused.
    static void lower_controlled_gate(QGate& gate);

    void translate_to_prog(const std::vector<QGate>& gates, QProg& prog, const GateTypeSet& source_types,
                           std::size_t max_qubit, std::size_t wide_gate_count, const int& optimization_level,
                           const std::vector<int>& basic_types) const;

    // Task counts and chunk bounds of a parallel translation of n gates.
    static std::vector<std::pair<std::size_t, std::size_t>> chunks(std::size_t n, std::size_t tasks);

    EquivalenceLibrary* library = nullptr;

private:
    struct ProgContext;
    static std::vector<QGate> translate(const QGate& gate, const TranslationPlan& plan);
    static void translate_range(ProgContext& ctx, std::size_t start, std::size_t end, bool to_slot,
                                std::size_t slot);
};

}  // namespace Tavro3
