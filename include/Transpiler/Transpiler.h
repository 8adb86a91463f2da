#pragma once
// The transpiler: turns a program into a DAG, runs its passes on it in order
// and turns the DAG back into a program.
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"
#include "Transpiler/DefaultTranspilationPasses.h"
#include "Transpiler/TranspilationParameter.h"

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
    //
    // A program with conditional or loop parts is transpiled stretch by
    // stretch: the gates and measurements between two such parts form one
    // segment, and every branch and loop body is transpiled the same way. On
    // a chip, every segment and body starts from one layout for the whole
    // program and, unless nothing follows it, ends in it again (SWAPs after
    // its routing), so every path through the program agrees on where each
    // qubit is. The result is a plain program holding the segments as child
    // programs and the conditional and loop parts in their places.
    QProg transpile(QProg prog, const std::vector<std::vector<int>>& topology_edges,
                    const std::unordered_map<int, int>& init_mapping,
                    const unsigned int& optimization_level,
                    const std::vector<std::string>& basic_gates);

    // The passes in running order, pointing into `passes`.
    static std::vector<TranspilationPass*> default_run_list(DefaultTranspilationPasses& passes);
    const std::vector<TranspilationPass*>& run_list() const { return m_run_list; }

private:
    // What every segment of one call shares.
    struct CallSetup {
        // Built once per call: the chip tables in it serve every segment.
        const TranspilationParameter* param = nullptr;
        // The layout every segment starts from; empty without one.
        std::unordered_map<int, int> layout;
        // Segments of a program with conditional or loop parts: a segment
        // whose gates all sit on edges under the layout is relabelled, not
        // routed.
        bool fixed_layout = false;
    };

    // The passes on one stretch of gates and measurements, then the final
    // translation. With `restore` and a layout, SWAPs after the routing bring
    // every qubit back to its place in the layout.
    QProg run_segment(const QProg& segment, const CallSetup& setup, bool restore);
    // A program with conditional or loop parts, its bodies included, nested
    // to any depth: the walk keeps its own stack.
    QProg transpile_flow(const QProg& prog, const CallSetup& setup, bool restore_at_end);
    // One layout for every qubit the program touches on any path.
    std::unordered_map<int, int> whole_program_layout(const QProg& prog, const CallSetup& setup);

    DefaultTranspilationPasses m_passes;
    std::vector<TranspilationPass*> m_run_list;
};

}  // namespace Tavro3
