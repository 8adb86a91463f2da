// A measurement that re-writes a classical bit is attached to the next
// two-qubit gate on its qubit; when that gate can run at once but the earlier
// write of the bit still waits behind a routed gate, the ready gate must wait
// too: emitting it would pull the earlier measurement out before the gate it
// follows. The exact outcome distribution shows a measurement taken early.
#include <gtest/gtest.h>

#include "Transpiler/Transpiler.h"
#include "Variational/VariationalGateFactories.h"
#include "transpiler/TranspilerTestSupport.h"
#include "transpiler/flow/OutcomeDistribution.h"

namespace {

using namespace Tavro3;

flowtest::Distribution outcomes(const QProg& p, std::size_t qubits) {
    return flowtest::OutcomeWalker(1).distribution(p, qubits, {0, 1, 2});
}

}  // namespace

TEST(ClassicalBitOrder, ReadyGateWaitsForTheEarlierWriteOfItsMeasurement) {
    // H 0; CNOT 0 2; MEASURE 2 -> c0; MEASURE 3 -> c0; CNOT 3 1; CNOT 0 2; H 0;
    // MEASURE 0 -> c1; MEASURE 1 -> c2. The first measurement of c0 collapses
    // the pair (0, 2), so qubit 0 reads 0 or 1 alike; measured before the
    // first CNOT it would disturb nothing, the two CNOTs would cancel and
    // qubit 0 would always read 0.
    QProg prog;
    prog.append(H(0));
    prog.append(CNOT(0, 2));
    prog.append(QMeasure(2, ClassicalBitRef(0)));
    prog.append(QMeasure(3, ClassicalBitRef(0)));
    prog.append(CNOT(3, 1));
    prog.append(CNOT(0, 2));
    prog.append(H(0));
    prog.append(QMeasure(0, ClassicalBitRef(1)));
    prog.append(QMeasure(1, ClassicalBitRef(2)));
    const flowtest::Distribution expected = outcomes(prog, 4);
    ASSERT_NEAR(expected.at("010"), 0.5, 1e-12);
    ASSERT_NEAR(expected.at("000"), 0.5, 1e-12);

    // A star around physical 1: with qubits in place, CNOT 3 1 sits on an edge
    // and CNOT 0 2 needs a SWAP through the centre.
    const std::vector<std::vector<int>> star = {{0, 1}, {1, 2}, {1, 3}};
    const std::vector<std::unordered_map<int, int>> mappings = {
        {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {{0, 2}, {1, 1}, {2, 0}, {3, 3}}, {}};
    for (const auto& mapping : mappings)
        for (unsigned level : {0u, 1u, 2u})
            for (int repeat = 0; repeat < 4; ++repeat) {  // the routing trials race
                const QProg out = Transpiler().transpile(prog, star, mapping, level, {});
                flowtest::expect_same_distribution(
                    expected, outcomes(out, 4),
                    "level " + std::to_string(level) + (mapping.empty() ? ", own layout" : ", mapped"));
            }
}
