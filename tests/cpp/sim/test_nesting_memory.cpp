// Nested conditional and loop programs cost memory in proportion to their
// depth: a program taken over as a nested node keeps no spare room, the
// walker runs nested programs in place, and the transpiler keeps no spare
// room per level either. 10,000 levels are built, run and transpiled under an
// address-space cap of 6 GiB, in a child process, and the final state is
// checked against the dense reference.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "SimTestSupport.h"
#include "Transpiler/Transpiler.h"
#include "support/InChild.h"

using namespace Tavro3;
using namespace simtest;

namespace {

constexpr std::size_t kQubits = 4;  // qubits 0 and 1 carry the gates, 3 sets the loop bit
constexpr std::uint64_t kGiB = std::uint64_t(1) << 30;

struct Nest {
    QProg prog;
    std::vector<QGate> gates;  // the unitary gates a run applies, in order
};

// Built from the inside out, each level taken over by the next: the innermost
// program holds RY(0), CNOT(0, 1); every level is a plain program of one RY
// and the level below, held by a conditional (taking its else branch) on
// even levels and by a loop that runs once on odd levels (classical bit 1 is
// set from qubit 3 just before it, and cleared again by the body's last
// measurement of qubit 3, which is |0> then).
Nest nest(std::size_t depth) {
    Nest n;
    n.prog.append(gate(GateType::RY, {0}, {0.7}));
    n.prog.append(gate(GateType::CNOT, {0, 1}));
    std::vector<QGate> inner = {gate(GateType::RY, {0}, {0.7}), gate(GateType::CNOT, {0, 1})};
    std::vector<QGate> outer;  // RYs of the levels, innermost first
    for (std::size_t level = 0; level < depth; ++level) {
        const QGate ry = gate(GateType::RY, {Qubit(level % 2)}, {0.001 * double(level % 97)});
        outer.push_back(ry);
        QProg body;
        body.append(ry);
        body.append(std::move(n.prog));
        if (level % 2 == 0) {
            std::vector<QProg> branches;
            branches.push_back(std::move(body));
            n.prog = QProg::make_conditional({BranchExp{{}, true}}, std::move(branches));
        } else {
            body.append(measure(3, 1));
            QProg loop;
            loop.append(gate(GateType::X, {3}));
            loop.append(measure(3, 1));
            loop.append(gate(GateType::X, {3}));
            loop.append(QProg::make_loop({1}, std::move(body)));
            n.prog = std::move(loop);
        }
    }
    n.gates.assign(outer.rbegin(), outer.rend());
    n.gates.insert(n.gates.end(), inner.begin(), inner.end());
    return n;
}

Vec final_state(const QProg& prog) {
    CPUQVM<double> qvm;
    qvm.run(prog, 1, NoiseModel());
    return to_vec(qvm.get_result().final_state);
}

}  // namespace

TEST(NestingMemory, TenThousandLevelsRunAndTranspileUnderSixGiB) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space caps do not hold under AddressSanitizer";
    support::in_child(
        [] {
            const Nest n = nest(10000);
            Vec expected = zero_state(kQubits);
            for (const QGate& g : n.gates) expected = gate_operator(kQubits, g) * expected;
            EXPECT_LT(phase_free_distance(final_state(n.prog), expected), 1e-9);
            const QProg transpiled = Transpiler().transpile(n.prog, {}, {}, 2, {});
            EXPECT_LT(phase_free_distance(final_state(transpiled), expected), 1e-9);
        },
        6 * kGiB);
}
