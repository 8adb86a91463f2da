// Ctrl-C inside the transpiler: under a cancellation check that says stop,
// every pass ends with Cancelled, also where its work runs on worker threads
// (routing trials, threaded block synthesis, translation chunks), and the
// transpiler works as before afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/CPUQVM/ProgramFusion.h"
#include "Transpiler/BasicTranslationPass.h"
#include "Transpiler/InitPass.h"
#include "Transpiler/OptimizationPass.h"
#include "Transpiler/RoutingPass.h"
#include "Transpiler/Transpiler.h"
#include "TranspilerTestSupport.h"

using namespace Tavro3;

namespace {

bool stop_now() { return true; }

// Whether `f` ends with Cancelled; it opens the stopping scope itself, after
// building its input.
bool cancelled(const std::function<void()>& f) {
    try {
        f();
    } catch (const Cancelled&) {
        return true;
    }
    return false;
}

TranspilationParameter parameter(const std::vector<std::vector<int>>& edges, int level,
                                 std::vector<int> basic = {}) {
    return TranspilationParameter(edges, "default", "default", level >= 2 ? "decay" : "default",
                                  "default", "default", "default", level, basic, FidelityData());
}

DAGQCircuit dag_of(const QProg& p) {
    DAGQCircuit dag;
    dag.from_qprog(p, false);
    dag.build();
    return dag;
}

std::vector<std::vector<int>> line(int n) {
    std::vector<std::vector<int>> edges;
    for (int q = 0; q + 1 < n; ++q) edges.push_back({q, q + 1});
    return edges;
}

}  // namespace

TEST(TranspilerCancellation, EveryPassStopsOnRequest) {
    std::mt19937_64 rng(77);
    const QProg small = trtest::random_program(rng, 6, 300);
    const QProg large = trtest::random_program(rng, 16, 30000);  // chunks and threads
    QProg with_toffoli(small);
    with_toffoli.append(QGate(GateType::TOFFOLI, {0, 1, 2}, {}));
    const std::vector<int> basic = {int(GateType::RX), int(GateType::RY), int(GateType::RZ),
                                    int(GateType::CZ)};
    const auto two_qubit = [](const QProg& p) {
        QProg out;
        for (const QGate& g : p.expanded_gates(false))
            if (g.qubits_num() <= 2) out.append(g);
        return out;
    };
    const QProg routable = two_qubit(large);

    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"transpile", [&] {
             CancellationScope scope(&stop_now);
             Transpiler().transpile(small, line(6), {}, 2, {"RX", "RY", "RZ", "CZ"});
         }},
        {"transpile and fuse", [&] {
             CancellationScope scope(&stop_now);
             transpile_and_fuse(large);
         }},
        {"DAG from a program", [&] {
             CancellationScope scope(&stop_now);
             dag_of(large);
         }},
        {"init pass", [&] {
             DAGQCircuit dag = dag_of(with_toffoli);
             const auto p = parameter({}, 2);
             CancellationScope scope(&stop_now);
             InitPass("default", 1).run(dag, p);
         }},
        {"block resynthesis", [&] {
             DAGQCircuit dag = dag_of(two_qubit(small));
             CancellationScope scope(&stop_now);
             OptimizationPass::resynthesize_2q_blocks(dag);
         }},
        {"block synthesis on threads", [&] {
             const DAGQCircuit dag = dag_of(routable);
             const std::vector<Block2q> blocks = dag.collect_2q_blocks();
             ASSERT_GE(blocks.size(), OptimizationPass::kThreadedBlocks);
             std::vector<QCircuit> slots(blocks.size());
             std::vector<unsigned char> flags(blocks.size());
             CancellationScope scope(&stop_now);
             OptimizationPass::synthesize_blocks(dag, blocks, slots, flags, 4);
         }},
        {"one-qubit merging", [&] {
             DAGQCircuit dag = dag_of(routable);
             CancellationScope scope(&stop_now);
             OptimizationPass::merge_single_qubit_gates(dag);
         }},
        {"routing trials on threads", [&] {
             DAGQCircuit dag = dag_of(routable);
             const auto p = parameter(line(16), 2);
             CancellationScope scope(&stop_now);
             RoutingPass("default", 1).run(dag, p);
         }},
        {"routing from a given layout", [&] {
             DAGQCircuit dag = dag_of(routable);
             for (int q = 0; q < 16; ++q) dag.layout[q] = 15 - q;
             dag.layout_complete = false;  // routed by one sweep from this layout
             const auto p = parameter(line(16), 2);
             CancellationScope scope(&stop_now);
             RoutingPass("default", 1).run(dag, p);
         }},
        {"translation", [&] {
             DAGQCircuit dag = dag_of(small);
             const auto p = parameter({}, 2, basic);
             CancellationScope scope(&stop_now);
             BasicTranslationPass("default", 1).run(dag, p);
         }},
        {"translation in chunks", [&] {
             DAGQCircuit dag = dag_of(routable);
             const auto p = parameter({}, 2, basic);
             CancellationScope scope(&stop_now);
             BasicTranslationPass("default", 1).run(dag, p);
         }},
        {"translation into a program in chunks", [&] {
             const std::vector<QGate> gates = routable.expanded_gates(false);
             GateTypeSet types;
             for (const QGate& g : gates) types.insert(int(g.gate_type()));
             QProg out;
             CancellationScope scope(&stop_now);
             BasicTranslationPass("default", 1).translate_to_prog(gates, out, types, 15, 0, 2, basic);
         }},
        {"fusion into blocks", [&] {
             const QProg flat = two_qubit(large);
             CancellationScope scope(&stop_now);
             flat.collect_nq_blocks(4);
         }},
    };
    for (const Case& c : cases) EXPECT_TRUE(cancelled(c.call)) << c.name;

    // Nothing is left behind: the same transpile runs to its end afterwards.
    const QProg out = Transpiler().transpile(small, line(6), {}, 2, {"RX", "RY", "RZ", "CZ"});
    EXPECT_FALSE(out.nodes().empty());
}
