#pragma once
// Simplification by optimisation level: 0 leaves the DAG alone; 1 cancels
// pairs of equal CNOT gates and merges runs of one-qubit gates into U4 gates;
// 2 resynthesises every block on one qubit pair holding at least two two-qubit
// gates until a sweep changes nothing.
#include <cstddef>
#include <vector>

#include "Transpiler/TranspilationPass.h"

namespace Tavro3 {

class OptimizationPass : public TranspilationPass {
public:
    OptimizationPass(const std::string& name, int enabled);

    // Always throws: this form is not implemented.
    DAGQCircuit operate(const QCircuit& circuit, const TranspilationParameter& param) override;
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override;

    // Level 1 steps.
    static void cancel_cnot_runs(DAGQCircuit& dag);
    static void merge_single_qubit_gates(DAGQCircuit& dag);
    // One level-2 sweep; whether anything changed.
    static bool resynthesize_2q_blocks(DAGQCircuit& dag);

    // Synthesises every block into its slot and flag; with `threads` above 1
    // the blocks are split into that many shares (share k is a contiguous
    // run, then one left-over block), each on a thread of its own where the
    // thread fits (ThreadStart.h) and on the calling thread otherwise. The
    // first error in share order is rethrown on the calling thread once
    // every started thread has been joined.
    static void synthesize_blocks(const DAGQCircuit& dag, const std::vector<Block2q>& blocks,
                                  std::vector<QCircuit>& slots, std::vector<unsigned char>& flags,
                                  unsigned threads);
    // The block indexes thread k of `threads` receives for n blocks.
    static std::vector<std::size_t> thread_share(std::size_t n, unsigned threads, unsigned k);

    // Sweeps with this many blocks or more run on kSynthesisThreads threads.
    static constexpr std::size_t kThreadedBlocks = 1000;
    static constexpr unsigned kSynthesisThreads = 4;

    const bool is_pre;
};

}  // namespace Tavro3
