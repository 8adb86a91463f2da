#pragma once
// The abstract transpiler pass: every pass works on a DAG in place through
// run(); operate() is the older circuit-to-DAG form.
#include <string>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/TranspilationParameter.h"

namespace Tavro3 {

class TranspilationPass {
public:
    TranspilationPass(const std::string& name, int enabled) : name(name), enabled(enabled) {}
    virtual ~TranspilationPass() = default;

    virtual DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) = 0;
    virtual void run(DAGQCircuit& dag, const TranspilationParameter& param) = 0;

    std::string name;
    int enabled = 1;
};

}  // namespace Tavro3
