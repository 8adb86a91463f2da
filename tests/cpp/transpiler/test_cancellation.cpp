// Ctrl-C inside the transpiler: under a cancellation check that says stop,
// every pass ends with Cancelled, also where its work runs on worker threads
// (routing trials, threaded block synthesis, translation chunks), and the
// transpiler works as before afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <time.h>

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
    // The request is pending before each call starts, so every call must end
    // with Cancelled however fast its workers finish: a threaded pass asks
    // when it starts waiting for them, also when they have already ended.
    for (const Case& c : cases) EXPECT_TRUE(cancelled(c.call)) << c.name;

    // Nothing is left behind: the same transpile runs to its end afterwards.
    const QProg out = Transpiler().transpile(small, line(6), {}, 2, {"RX", "RY", "RZ", "CZ"});
    EXPECT_FALSE(out.nodes().empty());
}

namespace {

bool never_stop() { return false; }

// Runs `f` on a thread of its own under a scope whose check never says stop,
// and waits at most `limit` for it: the text of its runtime error, "<no
// error>", or nothing when it has not ended by then (it is left running; the
// test run ends it).
std::optional<std::string> error_within(std::function<void()> f, std::chrono::seconds limit) {
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> done = result->get_future();
    std::thread([f = std::move(f), result] {
        CancellationScope scope(&never_stop);
        try {
            f();
            result->set_value("<no error>");
        } catch (const std::runtime_error& e) {
            result->set_value(e.what());
        } catch (...) {
            result->set_value("<other error>");
        }
    }).detach();
    if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done.get();
}

// CPU time of all the process's threads, in seconds.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// How a call went when its check said stop at the second ask, that is at
// least one poll interval after it started.
struct StopInTheMiddle {
    bool cancelled = false;       // ended with Cancelled
    bool requested = false;       // the check was asked a second time
    double cpu_after_request = 0;  // CPU seconds of all threads from the request to the end
};

int g_asks = 0;
double g_cpu_at_request = 0;
const std::function<void()>* g_on_request = nullptr;
bool stop_at_second_ask() {
    if (++g_asks < 2) return false;
    g_cpu_at_request = process_cpu_seconds();
    if (g_on_request != nullptr) (*g_on_request)();
    return true;
}

// Calls `f` under a scope whose check says stop when asked the second time;
// `on_request` runs on the calling thread at that moment.
StopInTheMiddle stop_in_the_middle(const std::function<void()>& f,
                                   const std::function<void()>& on_request = [] {}) {
    g_asks = 0;
    g_on_request = &on_request;
    StopInTheMiddle outcome;
    {
        CancellationScope scope(&stop_at_second_ask);
        try {
            f();
        } catch (const Cancelled&) {
            outcome.cancelled = true;
        }
    }
    outcome.requested = g_asks >= 2;
    if (outcome.requested) outcome.cpu_after_request = process_cpu_seconds() - g_cpu_at_request;
    g_on_request = nullptr;
    return outcome;
}

}  // namespace

TEST(TranspilerCancellation, FailingSynthesisWorkerEndsTheCall) {
    // Block 5 of 9 holds an H on a third qubit, which its synthesis refuses.
    DAGQCircuit dag = dag_of(QProg(QCircuit().append(CNOT(0, 1)).append(CNOT(0, 1)).append(H(2))));
    std::vector<Block2q> blocks(9, Block2q{{0, 1}, {0, 1}});
    blocks[5].vertex_ids.push_back(2);
    for (unsigned threads : {1u, 4u}) {
        const std::optional<std::string> error = error_within(
            [dag, blocks, threads] {
                std::vector<QCircuit> slots(blocks.size());
                std::vector<unsigned char> flags(blocks.size());
                OptimizationPass::synthesize_blocks(dag, blocks, slots, flags, threads);
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(error.has_value()) << threads << " threads: the call did not end";
        EXPECT_EQ(*error, "unitary_synthesis error") << threads << " threads";
    }
}

TEST(TranspilerCancellation, LongLoopsStopSoonAfterTheRequest) {
    // Each pass is called on its own, on input that keeps it busy for seconds,
    // and asked to stop while it runs: at the check's second ask, one poll
    // interval after its first. Whether it stopped there or ran to its end is
    // read from the work it did, never from the clock.
    std::mt19937_64 rng(5);
    const auto param = parameter(trtest::grid_edges(20, 20), 2);
    // A routing sweep of random two-qubit gates over the whole grid: 3.5 s on
    // one core unstopped, emitting 402,478 gates (swaps included), each as
    // soon as it is routed.
    std::vector<QGate> gates;
    GateQubitLists qubits;
    std::vector<TwoQubitRecord> records;
    for (std::size_t k = 0; k < 40000; ++k) {
        const std::uint64_t a = rng() % 400, b = (a + 1 + rng() % 399) % 400;
        gates.push_back(CNOT(a, b));
        qubits.push_back({a, b});
        records.push_back({a, b, k});
    }
    std::vector<std::uint64_t> circuit_qubits(400);
    std::unordered_map<int, int> identity;
    for (std::uint64_t q = 0; q < 400; ++q) {
        circuit_qubits[q] = q;
        identity[int(q)] = int(q);
    }
    const PartnerLists partners = build_partner_lists(records);
    {
        std::unordered_map<int, int> layout = identity;
        std::atomic<bool> stop{false};
        DAGQCircuit out;
        std::size_t emitted_at_request = 0;
        const StopInTheMiddle sweep = stop_in_the_middle(
            [&] {
                RoutingPass("default", 1).sweep(out, gates, qubits, circuit_qubits, {}, partners, {},
                                                param.chip_topology, layout, stop, "decay", false);
            },
            [&] { emitted_at_request = out.vertices.size(); });
        EXPECT_TRUE(sweep.requested && sweep.cancelled) << "routing sweep: not cancelled while running";
        // Run to its end, it would have emitted every gate and the swaps.
        EXPECT_LT(out.vertices.size(), gates.size()) << "emitted " << emitted_at_request << " at the request";
    }

    // Translation of a long list of two-qubit unitaries, each decomposed
    // anew, in chunks on worker tasks: 6 CPU seconds unstopped. Once
    // asked to stop, each worker ends after the gate it is translating.
    std::vector<QGate> long_list;
    for (std::uint64_t k = 0; k < 120000; ++k) {
        const std::uint64_t a = rng() % 16, b = (a + 1 + rng() % 15) % 16;
        long_list.emplace_back(QubitVector{a, b}, Eigen::MatrixXcd(ref::random_unitary(4, k)));
    }
    GateTypeSet types;
    for (const QGate& g : long_list) types.insert(int(g.gate_type()));
    const std::vector<int> basic = {int(GateType::RX), int(GateType::RY), int(GateType::RZ), int(GateType::CZ)};
    const StopInTheMiddle translation = stop_in_the_middle([&] {
        QProg out;
        BasicTranslationPass("default", 1).translate_to_prog(long_list, out, types, 15, 0, 2, basic);
    });
    EXPECT_TRUE(translation.requested && translation.cancelled)
        << "translation into a program in chunks: not cancelled while running";
    // Between the request and the end the workers spend at most one gate
    // each; had they gone on, the rest of the seconds of work would follow.
    // CPU time, unlike the clock, does not grow with the machine's load.
    EXPECT_LT(translation.cpu_after_request, 0.5) << "translation into a program in chunks";
}
