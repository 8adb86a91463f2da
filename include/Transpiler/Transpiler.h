#pragma once
// The transpiler: turns a program into a DAG, runs its passes on it in order
// and turns the DAG back into a program.
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"
#include "Transpiler/DefaultTranspilationPasses.h"

namespace Tavro3 {

class Transpiler {
public:
    Transpiler();
    ~Transpiler();
    Transpiler(const Transpiler&) = delete;
    Transpiler& operator=(const Transpiler&) = delete;

    // Rewrites a copy of the program: the initial mapping is checked against
    // the program and the chip, the passes run at `optimization_level` (0, 1
    // or 2) and the result keeps the source's measurements and shot-by-shot
    // flag. Qubit labels of kQubitLabelLimit (2048) or more, in the program or
    // in the edges, are refused before anything is sized by them. Every
    // failure is a std::runtime_error without a report line. One
    // transpiler must not serve two calls at once.
    QProg transpile(QProg prog, const std::vector<std::vector<int>>& topology_edges,
                    const std::unordered_map<int, int>& init_mapping,
                    const unsigned int& optimization_level,
                    const std::vector<std::string>& basic_gates);

    // The passes in running order, pointing into `passes`.
    static std::vector<TranspilationPass*> default_run_list(DefaultTranspilationPasses& passes);
    const std::vector<TranspilationPass*>& run_list() const { return m_run_list; }

private:
    DefaultTranspilationPasses m_passes;
    std::vector<TranspilationPass*> m_run_list;
};

}  // namespace Tavro3
