// The threads of the transpiler's passes and of the uniformly controlled
// gates' loops under an address-space limit: where no thread fits, the work
// runs on the calling thread, gives what the threads give, and no thread
// starts (a thread started there either fails to start or ends the process
// when it cannot get its thread-local data).
#include <gtest/gtest.h>
#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/AddressSpace.h"
#include "Core/QuantumMachine/ThreadStart.h"
#include "Transpiler/BasicTranslationPass.h"
#include "Transpiler/OptimizationPass.h"
#include "Transpiler/PassTasks.h"
#include "Transpiler/RoutingPass.h"
#include "Transpiler/TranspilationParameter.h"
#include "Utils/UniformlyControlledGates.h"
#include "Variational/VariationalGateFactories.h"
#include "support/AddressSpaceLimit.h"
#include "support/InChild.h"
#include "support/ProcessThreads.h"
#include "transpiler/TranspilerTestSupport.h"

namespace {

using namespace Tavro3;

// A room that holds no thread's stack: a thread started without weighing it
// fails to start.
constexpr std::uint64_t kNoThreadRoom = std::uint64_t(4) << 20;

// What a gate list is, gate by gate.
using GateKey = std::tuple<int, QubitVector, std::vector<double>>;
std::vector<GateKey> keys_of(const std::vector<QGate>& gates) {
    std::vector<GateKey> out;
    for (const QGate& g : gates) out.emplace_back(int(g.gate_type()), g.qubits(), g.parameters());
    return out;
}

std::vector<QGate> gates_of(const QProg& prog) {
    std::vector<QGate> out;
    for (const ProgNode& node : prog.nodes())
        if (const auto* g = std::get_if<QGate>(&node)) out.push_back(*g);
    return out;
}

DAGQCircuit dag_of(const std::vector<QGate>& gates) {
    DAGQCircuit dag;
    for (const QGate& g : gates) dag.append_gate(g);
    return dag;
}

TranspilationParameter plain(int level, const std::vector<int>& basic = {}) {
    return TranspilationParameter({}, "default", "default", "default", "default", "default", "default",
                                  level, basic, FidelityData());
}

TranspilationParameter line_chip(int qubits) {
    return TranspilationParameter(trtest::line_edges(qubits), "default", "default", "default", "default",
                                  "default", "default", 2, {}, FidelityData());
}

// Each pass on a path that starts threads: more than 1000 two-qubit blocks,
// 2000 gates for the DAG translation, 20000 for the program translation, and
// routing without a layout (its two racing trials).
struct PassResults {
    std::vector<GateKey> blocks, dag, prog;
    std::vector<std::vector<GateKey>> routed;  // two runs of the line chip
    std::vector<std::unordered_map<int, int>> layouts;
    // The threads each pass asked the thread start for, and got, in the
    // order above (routing: both runs).
    std::vector<long long> wanted, started;
};

// Runs `pass` and notes what it asked the thread start for.
template <class Pass>
void counted(PassResults& r, const Pass& pass) {
    const auto before = threading::internal::thread_start_counts_for_testing();
    pass();
    const auto after = threading::internal::thread_start_counts_for_testing();
    r.wanted.push_back(after.wanted - before.wanted);
    r.started.push_back(after.started - before.started);
}

PassResults run_passes(const std::vector<QGate>& blocks, const std::vector<QGate>& many,
                       const std::vector<QGate>& to_route) {
    PassResults r;
    counted(r, [&] {
        DAGQCircuit work = dag_of(blocks);
        work.build();
        OptimizationPass("pre", 1).run(work, plain(2));
        r.blocks = keys_of(work.gates());
    });

    const std::vector<int> basic = {GateType::CNOT, GateType::U3};
    BasicTranslationPass pass("default", 1);
    counted(r, [&] {
        DAGQCircuit translated = dag_of(std::vector<QGate>(many.begin(), many.begin() + 3000));
        pass.run(translated, plain(0, basic));
        r.dag = keys_of(translated.gates());
    });

    counted(r, [&] {
        std::vector<QGate> lowered = many;
        GateTypeSet types;
        for (QGate& g : lowered) {
            BasicTranslationPass::lower_controlled_gate(g);
            types.insert(g.gate_type());
        }
        QProg out;
        pass.translate_to_prog(lowered, out, types, 2, 0, 1, basic);
        r.prog = keys_of(gates_of(out));
    });

    counted(r, [&] {
        for (int run = 0; run < 2; ++run) {
            DAGQCircuit dag = dag_of(to_route);
            RoutingPass("routing", 1).run(dag, line_chip(6));
            r.routed.push_back(keys_of(dag.gates()));
            r.layouts.push_back(dag.layout);
        }
    });
    return r;
}

}  // namespace

TEST(PassThreads, PassesGiveTheSameResultWhereNoThreadFits) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        // Freed memory stays with the process, so that the second run finds
        // what the first one used within the room.
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        std::mt19937_64 rng(11);
        std::vector<QGate> blocks;
        for (int i = 0; i < 1600; ++i) {
            const Qubit a = rng() % 10;
            const Qubit b = (a + 1 + rng() % 9) % 10;
            blocks.push_back(RY(a, 0.1 * double(i % 17)));
            blocks.push_back(CNOT(a, b));
            blocks.push_back(RX(b, 0.05 * double(i % 13)));
            blocks.push_back(QGate(GateType::CZ, {b, a}, {}));
        }
        std::vector<QGate> many;
        for (int i = 0; i < 20500; ++i) many.push_back(trtest::random_gate(rng, 3));
        std::vector<QGate> to_route;
        for (int i = 0; i < 300; ++i) {
            const Qubit a = rng() % 6;
            to_route.push_back(CNOT(a, (a + 1 + rng() % 5) % 6));
            to_route.push_back(RZ(a, 0.01 * i));
        }

        const PassResults free = run_passes(blocks, many, to_route);
        const int threads = support::process_threads();
        ASSERT_TRUE(support::limit_room(kNoThreadRoom));
        const PassResults held = run_passes(blocks, many, to_route);
        // Every pass asked the thread start for its threads (block
        // synthesis 4 a sweep, the translations 10 and 20 chunks, routing 2
        // trials a run); they started without a limit, and none started here.
        const std::vector<long long> least = {4, 10, 20, 4};
        for (std::size_t p = 0; p < least.size(); ++p) {
            EXPECT_GE(free.wanted[p], least[p]) << "pass " << p;
            EXPECT_GT(free.started[p], 0) << "pass " << p;
            EXPECT_GE(held.wanted[p], least[p]) << "pass " << p;
            EXPECT_EQ(held.started[p], 0) << "pass " << p;
        }
        // None is left behind either. A thread of the free run may still be
        // ending when the count before is read: the count may only fall.
        EXPECT_LE(support::process_threads(), threads);

        EXPECT_EQ(held.blocks, free.blocks);
        EXPECT_EQ(held.dag, free.dag);
        EXPECT_EQ(held.prog, free.prog);
        // The race's rules on one thread: trial 0 runs first and wins, every
        // time. Without a limit, either trial may win.
        EXPECT_EQ(held.routed[0], held.routed[1]);
        EXPECT_EQ(held.layouts[0], held.layouts[1]);
    });
}

// On a line 0-1-2-3 a CNOT between qubits 0 and 2 is routed without a SWAP by
// both trials: trial 0 places qubit 0 on 0 and qubit 2 on 1, trial 1 the
// reverse. On the calling thread alone, trial 0's result is the pass's.
TEST(PassThreads, RoutingOnTheCallingThreadKeepsTrialZero) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        const TranspilationParameter param(trtest::line_edges(4), "default", "default", "default", "default",
                                           "default", "default", 2, {}, FidelityData());
        ASSERT_TRUE(support::limit_room(kNoThreadRoom));
        for (int run = 0; run < 5; ++run) {
            DAGQCircuit dag = dag_of({CNOT(0, 2)});
            RoutingPass("routing", 1).run(dag, param);
            const std::vector<QGate> gates = dag.gates();
            ASSERT_EQ(gates.size(), 1u);
            EXPECT_EQ(gates[0].qubits(), (QubitVector{0, 1}));
            EXPECT_EQ(dag.layout.at(0), 0);
            EXPECT_EQ(dag.layout.at(2), 1);
        }
    });
}

// The uniformly controlled gates' loops open a team only of the threads that
// fit: at a room that holds a stack or two but no whole thread they run on
// the calling thread, and give what they give on a team.
TEST(PassThreads, UniformlyControlledLoopsOpenNoTeamWhereNoThreadFits) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        omp_set_num_threads(8);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        std::vector<double> angles(256);
        for (std::size_t i = 0; i < angles.size(); ++i) angles[i] = 0.01 * double(i);
        QubitVector controls;
        for (Qubit q = 1; q <= 8; ++q) controls.push_back(q);
        // Computed in this child before the limit, on the calling thread
        // alone as well: the reference starts no team either.
        omp_set_num_threads(1);
        const std::vector<std::int32_t> gray = gray_code_sequence(16);
        const std::vector<double> transformed = uc_angle_transform(angles);
        const std::vector<QGate> circuit = ucry_decomposition(controls, 0, angles).expanded_gates(false);
        omp_set_num_threads(8);

        const int threads = support::process_threads();
        ASSERT_TRUE(support::limit_room(std::uint64_t(0.5 * threading::new_thread_bytes())));
        EXPECT_EQ(gray_code_sequence(16), gray);
        EXPECT_EQ(uc_angle_transform(angles), transformed);
        EXPECT_EQ(keys_of(ucry_decomposition(controls, 0, angles).expanded_gates(false)), keys_of(circuit));
        EXPECT_EQ(support::process_threads(), threads);
    });
}

namespace {

bool stop_now() { return true; }

// The flags of the sweep under test, and how many were set when the calling
// thread asked the started threads to stop (-1: not asked yet).
const std::vector<unsigned char>* g_watched_flags = nullptr;
std::ptrdiff_t g_flags_at_stop = -1;

void note_flags_at_stop() {
    // The stop flag is stored before the flags are read.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_flags_at_stop < 0)
        g_flags_at_stop = std::count(g_watched_flags->begin(), g_watched_flags->end(), 1);
}

}  // namespace

// Ctrl-C still stops every threaded pass where none or only some of its
// threads fit: the work left to the calling thread asks the check, and the
// threads that started stop with it.
TEST(PassThreads, PassesStopOnRequestWhereFewThreadsFit) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    for (const double threads_of_room : {0.5, 1.5}) {
        SCOPED_TRACE(threads_of_room);
        support::in_child([threads_of_room] {
            std::mt19937_64 rng(77);
            const QProg large = trtest::random_program(rng, 16, 30000);
            QProg routable;
            for (const QGate& g : large.expanded_gates(false))
                if (g.qubits_num() <= 2) routable.append(g);
            DAGQCircuit dag;
            dag.from_qprog(routable, false);
            dag.build();
            const std::vector<QGate> gates = routable.expanded_gates(false);
            const std::vector<Block2q> blocks = dag.collect_2q_blocks();
            ASSERT_GE(blocks.size(), OptimizationPass::kThreadedBlocks);
            GateTypeSet types;
            for (const QGate& g : gates) types.insert(int(g.gate_type()));
            const std::vector<int> basic = {int(GateType::RX), int(GateType::RY), int(GateType::RZ),
                                            int(GateType::CZ)};
            const TranspilationParameter chip(trtest::line_edges(16), "default", "default", "decay",
                                              "default", "default", "default", 2, {}, FidelityData());
            const TranspilationParameter translation({}, "default", "default", "default", "default",
                                                     "default", "default", 2, basic, FidelityData());

            // Pairs of two-qubit gates on random pairs of qubits: blocks
            // that are each synthesized, which the flags count.
            DAGQCircuit paired;
            for (int i = 0; i < 12000; ++i) {
                const Qubit a = rng() % 10;
                const Qubit b = (a + 1 + rng() % 9) % 10;
                paired.append_gate(RY(a, 0.1 * double(i % 17)));
                paired.append_gate(CNOT(a, b));
                paired.append_gate(RX(b, 0.05 * double(i % 13)));
                paired.append_gate(QGate(GateType::CZ, {b, a}, {}));
            }
            paired.build();
            const std::vector<Block2q> pair_blocks = paired.collect_2q_blocks();
            const unsigned shares = OptimizationPass::kSynthesisThreads;
            const auto synthesized = [&](std::vector<unsigned char>& flags) {
                std::vector<QCircuit> slots(pair_blocks.size());
                flags.assign(pair_blocks.size(), 0);
                OptimizationPass::synthesize_blocks(paired, pair_blocks, slots, flags, shares);
            };
            std::vector<unsigned char> flags;
            synthesized(flags);
            const std::ptrdiff_t whole = std::count(flags.begin(), flags.end(), 1);
            ASSERT_GE(whole, std::ptrdiff_t(4000));

            ASSERT_TRUE(support::limit_room(std::uint64_t(threads_of_room * threading::new_thread_bytes())));
            const auto cancelled = [](const std::function<void()>& f) {
                CancellationScope scope(&stop_now);
                try {
                    f();
                } catch (const Cancelled&) {
                    return true;
                }
                return false;
            };
            // Asked to stop before its first block, the sweep stops there:
            // the calling thread asks before each of its blocks, so its
            // shares stay untouched, and a thread that started stops at its
            // next block once the caller has asked it to. How far a thread got
            // before that depends on the scheduler; after it, each thread
            // finishes at most the block in hand, and one more whose flag the
            // calling thread could not see yet (where it ran on, it would do
            // the rest of its quarter of the blocks).
            const auto before = threading::internal::thread_start_counts_for_testing();
            g_watched_flags = &flags;
            g_flags_at_stop = -1;
            detail::pass_stop_observer = &note_flags_at_stop;
            EXPECT_TRUE(cancelled([&] { synthesized(flags); })) << "block synthesis";
            detail::pass_stop_observer = nullptr;
            const long long started =
                threading::internal::thread_start_counts_for_testing().started - before.started;
            ASSERT_LT(started, (long long)shares);
            for (unsigned k = unsigned(started); k < shares; ++k)
                for (std::size_t i : OptimizationPass::thread_share(pair_blocks.size(), shares, k))
                    ASSERT_EQ(flags[i], 0) << "block " << i << " of the calling thread's share " << k;
            ASSERT_GE(g_flags_at_stop, 0) << "the started threads were never asked to stop";
            EXPECT_LE(std::count(flags.begin(), flags.end(), 1) - g_flags_at_stop, 2 * started)
                << "blocks synthesized after the request to stop, " << started << " threads started";
            EXPECT_TRUE(cancelled([&] {
                DAGQCircuit copy = dag_of(gates);
                RoutingPass("default", 1).run(copy, chip);
            })) << "routing trials";
            EXPECT_TRUE(cancelled([&] {
                DAGQCircuit copy = dag_of(gates);
                BasicTranslationPass("default", 1).run(copy, translation);
            })) << "translation in chunks";
            EXPECT_TRUE(cancelled([&] {
                QProg out;
                BasicTranslationPass("default", 1).translate_to_prog(gates, out, types, 15, 0, 2, basic);
            })) << "translation into a program in chunks";
        });
    }
}
